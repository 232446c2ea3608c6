#include "core-lib/integrations/transcription_quality.h"

#include <gtest/gtest.h>

#include <string>

namespace lumvale::integrations {
namespace {

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

std::vector<std::string> shown(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& issue : transcript_quality_issues(text)) out.push_back(display_quality_issue(issue));
  return out;
}

// A text with no repetition, a healthy variety and one script, padded to `n` characters.
std::string varied_latin(std::size_t n) {
  std::string out;
  unsigned state = 7;
  while (out.size() < n) {
    state = state * 1103515245u + 12345u;
    out += static_cast<char>('a' + (state >> 16) % 26);
    if ((state >> 8) % 6 == 0) out += ' ';
  }
  out.resize(n);
  return out;
}

TEST(TranscriptQuality, reports_each_kind_of_finding_with_its_text) {
  const std::string phrase = "0123456789";  // ten characters, no inner repetition
  // 300 characters, three of them U+FFFD.
  std::string three_fffd = varied_latin(300);
  for (std::size_t at : {200u, 100u, 10u}) three_fffd.replace(at, 1, "\uFFFD");

  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> issues;
  };
  const Case cases[] = {
      {"short text", "la la la", {}},
      {"unit with a space, 8 times", repeat("la ", 8), {"adjacent_repetition unit=\"la \" run=8"}},
      {"unit with a space, 7 times (21 bytes)", repeat("la ", 7), {}},
      {"unit with a space, 20 times", repeat("la ", 20), {"adjacent_repetition unit=\"la \" run=20"}},
      {"unit without space, 18 bytes", repeat("abc", 6), {"adjacent_repetition unit=\"abc\" run=6"}},
      {"unit without space, 15 bytes", repeat("abc", 5), {}},
      {"unit with a quote is escaped", repeat("a\"b", 6), {"adjacent_repetition unit=\"a\\\"b\" run=6"}},
      {"two replacement characters", "hello \uFFFD world \uFFFD", {}},
      {"three replacement characters in 300", three_fffd, {"replacement_chars count=3 ratio=0.0100"}},
      {"99 repetitive characters", repeat(phrase, 10).substr(0, 99),
       {"adjacent_repetition unit=\"0123456789\" run=9"}},
      {"Latin and Cyrillic words apart", "paper \u0431\u0443\u043c\u0430\u0433\u0430", {}},
      {"Latin and Cyrillic in one word", "p\u0430per", {"mixed_scripts distinct=2 no_boundary_transitions=2"}},
      {"Latin, Greek and Cyrillic words", "word \u03bb\u03cc\u03b3\u03bf\u03c2 \u0441\u043b\u043e\u0432\u043e",
       {"mixed_scripts distinct=3 no_boundary_transitions=0"}},
      {"digit between scripts", "a1\u0431 b.\u0432", {}},
      {"joiner between scripts", "a-\u0431 b_\u0432 c/\u0433 d\\\u0434", {}},
      {"accented Latin", "na\u00efve caf\u00e9", {}},
      {"Japanese", "\u79c1\u306f\u30b3\u30fc\u30d2\u30fc\u304c\u597d\u304d",
       {"mixed_scripts distinct=3 no_boundary_transitions=5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.text), c.issues);
  }
}

TEST(TranscriptQuality, finds_low_diversity_only_from_100_characters_on) {
  const std::string phrase = "abcdefghij";
  std::string text = repeat(phrase, 12);  // 120 characters, 10 distinct windows of 116
  auto issues = transcript_quality_issues(text);
  ASSERT_EQ(issues.size(), 2u);  // the phrase also repeats back to back
  ASSERT_TRUE(std::holds_alternative<LowDiversity>(issues[1]));
  EXPECT_NEAR(std::get<LowDiversity>(issues[1]).unique_5gram_ratio, 10.0 / 116.0, 1e-12);
  EXPECT_EQ(display_quality_issue(issues[1]), "low_diversity unique_5gram_ratio=0.086");

  for (const auto& issue : transcript_quality_issues(text.substr(0, 99)))
    EXPECT_FALSE(std::holds_alternative<LowDiversity>(issue));
}

TEST(TranscriptQuality, keeps_the_findings_in_their_fixed_order) {
  // Repetition, replacement characters, low diversity and mixed scripts all at once.
  std::string text = repeat("\uFFFDa\u0431", 40);
  auto issues = transcript_quality_issues(text);
  ASSERT_EQ(issues.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<AdjacentRepetition>(issues[0]));
  EXPECT_TRUE(std::holds_alternative<ReplacementChars>(issues[1]));
  EXPECT_TRUE(std::holds_alternative<LowDiversity>(issues[2]));
  EXPECT_TRUE(std::holds_alternative<MixedScripts>(issues[3]));
  auto summary = quality_issue_summary(text);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->starts_with("Quality issues detected (full text preserved): adjacent_repetition"));
  EXPECT_NE(summary->find("; replacement_chars count=40 ratio=0.3333; low_diversity"), std::string::npos);
  EXPECT_FALSE(quality_issue_summary("A perfectly ordinary sentence."));
}

TEST(FindAdjacentRepetition, prefers_the_unit_with_the_most_copies) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> unit;
    std::size_t position = 0;
    std::uint64_t run = 0;
  };
  const Case cases[] = {
      {"eight bytes", "abcabcab", std::nullopt},
      {"3-byte unit beats the 6-byte unit over it", "xx" + repeat("abc", 6), "abc", 2, 6},
      {"two copies are not a run", "abcabcxyzxyz", std::nullopt},
      {"the longer run wins over an earlier one", repeat("abc", 3) + "--" + repeat("xyz", 5), "xyz", 11, 5},
      {"a tie keeps the first found", repeat("abc", 3) + "-" + repeat("xyz", 3), "abc", 0, 3},
      {"a unit cut inside a character is made readable", repeat("\u00e9a", 6), "\u00e9a", 0, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_adjacent_repetition(c.text);
    ASSERT_EQ(found.has_value(), c.unit.has_value());
    if (!found) continue;
    EXPECT_EQ(found->unit, *c.unit);
    EXPECT_EQ(found->position, c.position);
    EXPECT_EQ(found->run, c.run);
  }
  // Undecodable bytes of a unit are shown as replacement characters.
  auto raw = find_adjacent_repetition(repeat("\xff\xfe\xfd", 6));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->unit, "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(raw->run, 6u);
}

TEST(CoverageShortfall, speaks_only_when_the_transcript_stops_well_short) {
  struct Case {
    double duration, transcribed;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {120, 100, std::nullopt},  // below 85 % but only 20 s short
      {600, 510, std::nullopt},  // exactly 85 %
      {600, 300, "The transcript ends at 5:00 of a 10:00 recording (text kept as transcribed)."},
      {3725.4, 100.5, "The transcript ends at 1:41 of a 1:02:05 recording (text kept as transcribed)."},
      {59.5, 0, "The transcript ends at 0:00 of a 1:00 recording (text kept as transcribed)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(coverage_shortfall_message(c.duration, c.transcribed), c.message);
  }
}

}  // namespace
}  // namespace lumvale::integrations
