// Checks on a finished transcript that flag text which is not speech (a phrase repeated
// over and over, undecodable characters, a handful of words cycling, letters of several
// writing systems inside words) and transcripts that stop long before the recording
// ends. Pure functions of their inputs; they never change the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumvale::integrations {

struct AdjacentRepetition {
  std::string unit;
  std::uint64_t run = 0;
  bool operator==(const AdjacentRepetition&) const = default;
};
struct ReplacementChars {
  std::uint64_t count = 0;
  double ratio = 0;
  bool operator==(const ReplacementChars&) const = default;
};
struct LowDiversity {
  double unique_5gram_ratio = 0;
  bool operator==(const LowDiversity&) const = default;
};
struct MixedScripts {
  std::uint8_t distinct = 0;
  std::uint8_t no_boundary_transitions = 0;
  bool operator==(const MixedScripts&) const = default;
};

using QualityIssue = std::variant<AdjacentRepetition, ReplacementChars, LowDiversity, MixedScripts>;

// "adjacent_repetition unit=\"la \" run=8", "replacement_chars count=3 ratio=0.0100",
// "low_diversity unique_5gram_ratio=0.086", "mixed_scripts distinct=2 no_boundary_transitions=1".
std::string display_quality_issue(const QualityIssue& issue);

struct RepetitionFinding {
  std::string unit;  // the unit's bytes, undecodable bytes replaced by U+FFFD
  std::size_t position = 0;  // byte offset of the run
  std::uint64_t run = 0;     // copies back to back
};

// The unit of 3 to 40 bytes that stands back to back the most times (at least three);
// none for 8 bytes or fewer. Ties keep the shorter unit, then the earlier position.
std::optional<RepetitionFinding> find_adjacent_repetition(std::string_view bytes);

// The findings in the order repetition, replacement characters, low diversity, mixed
// scripts; each kind at most once; empty when the text passes.
std::vector<QualityIssue> transcript_quality_issues(std::string_view text);
inline std::vector<QualityIssue> check_transcript_quality(std::string_view text) {
  return transcript_quality_issues(text);
}

// None when the text passes; else "Quality issues detected (full text preserved): "
// followed by the findings joined with "; ".
std::optional<std::string> quality_issue_summary(std::string_view text);

// None unless the transcript stops well before the recording ends (below 85 % and at
// least 30 seconds short); else "The transcript ends at M:SS of a M:SS recording (text
// kept as transcribed)." (H:MM:SS from one hour on).
std::optional<std::string> coverage_shortfall_message(double duration_secs, double transcribed_secs);

}  // namespace lumvale::integrations
