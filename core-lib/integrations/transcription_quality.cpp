#include "core-lib/integrations/transcription_quality.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "core/text/unicode.h"
#include "core/yaml/scalar.h"

namespace lumvale::integrations {

namespace {

// Decodes UTF-8 into code points; each invalid sequence becomes one U+FFFD.
std::u32string decode(std::string_view text) {
  const std::string s = text::lossy_utf8(text);
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t len;
    if (b < 0x80) {
      c = b, len = 1;
    } else if ((b >> 5) == 0x6) {
      c = b & 0x1f, len = 2;
    } else if ((b >> 4) == 0xe) {
      c = b & 0x0f, len = 3;
    } else {
      c = b & 0x07, len = 4;
    }
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(c);
    i += len;
  }
  return out;
}

// The White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The script class of a letter (1 Latin … 12 Han), 0 for anything that is no letter here.
int script_class(char32_t c) {
  struct Range {
    char32_t from, to;
    int cls;
  };
  static constexpr std::array<Range, 21> kRanges = {{
      {'A', 'Z', 1},         {'a', 'z', 1},         {0x00C0, 0x024F, 1},   {0x1E00, 0x1EFF, 1},
      {0x0370, 0x03FF, 2},   {0x1F00, 0x1FFF, 2},   {0x0400, 0x052F, 3},   {0x0530, 0x058F, 4},
      {0x0590, 0x05FF, 5},   {0x0600, 0x06FF, 6},   {0x0750, 0x077F, 6},   {0x0900, 0x097F, 7},
      {0x0E00, 0x0E7F, 8},   {0x1100, 0x11FF, 9},   {0x3130, 0x318F, 9},   {0xAC00, 0xD7AF, 9},
      {0x3040, 0x309F, 10},  {0x30A0, 0x30FF, 11},  {0x3400, 0x4DBF, 12},  {0x4E00, 0x9FFF, 12},
      {0x20000, 0x2A6DF, 12},
  }};
  for (const auto& r : kRanges)
    if (c >= r.from && c <= r.to) return r.cls;
  return 0;
}

bool contains_white_space(std::string_view unit) {
  for (char32_t c : decode(unit))
    if (is_white_space(c)) return true;
  return false;
}

std::string clock_text(double seconds) {
  auto total = static_cast<long long>(std::llround(seconds));  // halves away from zero
  if (total < 0) total = 0;
  long long h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  if (h == 0) return fmt::format("{}:{:02}", m, s);
  return fmt::format("{}:{:02}:{:02}", h, m, s);
}

}  // namespace

std::string display_quality_issue(const QualityIssue& issue) {
  struct Visitor {
    std::string operator()(const AdjacentRepetition& r) const {
      return fmt::format("adjacent_repetition unit={} run={}", yaml::debug_quoted(r.unit), r.run);
    }
    std::string operator()(const ReplacementChars& r) const {
      return fmt::format("replacement_chars count={} ratio={:.4f}", r.count, r.ratio);
    }
    std::string operator()(const LowDiversity& r) const {
      return fmt::format("low_diversity unique_5gram_ratio={:.3f}", r.unique_5gram_ratio);
    }
    std::string operator()(const MixedScripts& r) const {
      return fmt::format("mixed_scripts distinct={} no_boundary_transitions={}", r.distinct,
                         r.no_boundary_transitions);
    }
  };
  return std::visit(Visitor{}, issue);
}

std::optional<RepetitionFinding> find_adjacent_repetition(std::string_view bytes) {
  const std::size_t n = bytes.size();
  if (n <= 8) return std::nullopt;
  std::size_t best_len = 0, best_pos = 0;
  std::uint64_t best_run = 0;
  for (std::size_t len = 3; len <= 40 && 3 * len <= n; ++len) {
    std::size_t pos = 0;
    while (pos + 2 * len <= n) {
      std::string_view unit = bytes.substr(pos, len);
      std::uint64_t copies = 1;
      while (pos + (copies + 1) * len <= n && bytes.substr(pos + copies * len, len) == unit) ++copies;
      if (copies >= 3) {
        if (copies > best_run) {
          best_run = copies, best_len = len, best_pos = pos;
        }
        pos += copies * len;
      } else {
        pos += 1;
      }
    }
  }
  if (best_run == 0) return std::nullopt;
  return RepetitionFinding{text::lossy_utf8(bytes.substr(best_pos, best_len)), best_pos, best_run};
}

std::vector<QualityIssue> transcript_quality_issues(std::string_view text) {
  std::vector<QualityIssue> issues;

  if (auto rep = find_adjacent_repetition(text)) {
    const std::size_t threshold = contains_white_space(rep->unit) ? 24 : 18;
    if (rep->run > 2 && rep->unit.size() * rep->run >= threshold)
      issues.push_back(AdjacentRepetition{rep->unit, rep->run});
  }

  const std::u32string chars = decode(text);

  std::uint64_t replacements = 0;
  for (char32_t c : chars)
    if (c == 0xFFFD) ++replacements;
  if (replacements > 2) {
    double total = chars.empty() ? 1.0 : static_cast<double>(chars.size());
    issues.push_back(ReplacementChars{replacements, static_cast<double>(replacements) / total});
  }

  if (chars.size() >= 100) {
    std::u32string_view all(chars);
    std::unordered_set<std::u32string_view> windows;
    const std::size_t count = chars.size() - 4;
    for (std::size_t i = 0; i < count; ++i) windows.insert(all.substr(i, 5));
    double ratio = static_cast<double>(windows.size()) / static_cast<double>(count);
    if (ratio < 0.15) issues.push_back(LowDiversity{ratio});
  }

  bool seen[13] = {};
  int previous = 0;
  unsigned transitions = 0;
  for (char32_t c : chars) {
    if (is_white_space(c) || c == '-' || c == '/' || c == '\\' || c == '_') {
      previous = 0;
      continue;
    }
    int cls = script_class(c);
    if (cls == 0) {
      previous = 0;
      continue;
    }
    seen[cls] = true;
    if (previous != 0 && previous != cls && transitions < 255) ++transitions;
    previous = cls;
  }
  std::uint8_t distinct = 0;
  for (bool s : seen) distinct += s ? 1 : 0;
  if (distinct > 2 || transitions > 0)
    issues.push_back(MixedScripts{distinct, static_cast<std::uint8_t>(transitions)});

  return issues;
}

std::optional<std::string> quality_issue_summary(std::string_view text) {
  auto issues = transcript_quality_issues(text);
  if (issues.empty()) return std::nullopt;
  std::string joined;
  for (const auto& issue : issues) {
    if (!joined.empty()) joined += "; ";
    joined += display_quality_issue(issue);
  }
  return "Quality issues detected (full text preserved): " + joined;
}

std::optional<std::string> coverage_shortfall_message(double duration_secs, double transcribed_secs) {
  if (!std::isfinite(duration_secs) || !std::isfinite(transcribed_secs)) return std::nullopt;
  if (transcribed_secs >= 0.85 * duration_secs || duration_secs - transcribed_secs < 30.0) return std::nullopt;
  return fmt::format("The transcript ends at {} of a {} recording (text kept as transcribed).",
                     clock_text(transcribed_secs), clock_text(duration_secs));
}

}  // namespace lumvale::integrations
