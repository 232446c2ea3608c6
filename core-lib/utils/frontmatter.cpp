#include "core-lib/utils/frontmatter.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <ctime>

#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::utils {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kNoFrontmatter = "No frontmatter found in markdown";

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::utils::frontmatter");
  return l;
}

// Byte-wise (Latin-1) matching: notes are outside input and need not be valid UTF-8,
// and in UTF-8 mode the engine stops `[\s\S]` at an invalid byte.
RE2::Options byte_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// The block ends at the first line that starts with three hyphens.
const RE2& frontmatter_pattern() {
  static const RE2 re("^---[ \\t]*\\r?\\n([\\s\\S]*?)\\r?\\n---", byte_options());
  return re;
}

// The block ends at the first line of three hyphens, then spaces or tabs only, that ends
// in a line break; the body is everything after it. The body needs no group of its own:
// it is what follows the match, and leaving it out lets the matcher stop at the fence.
const RE2& document_pattern() {
  static const RE2 re("^---[ \\t]*\\r?\\n([\\s\\S]*?)\\r?\\n---[ \\t]*\\r?\\n", byte_options());
  return re;
}

std::string_view without_bom(std::string_view note) {
  if (note.starts_with(kByteOrderMark)) note.remove_prefix(kByteOrderMark.size());
  return note;
}

// ---------------------------------------------------------------- date-times

// Reads fixed-width fields from the front of a text.
class Fields {
 public:
  explicit Fields(std::string_view s) : s_(s) {}
  bool number(int width, int& out) {
    if (s_.size() < static_cast<std::size_t>(width)) return false;
    out = 0;
    for (int i = 0; i < width; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      out = out * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(width);
    return true;
  }
  bool take(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  bool take_any(std::string_view chars, char& got) {
    if (s_.empty() || chars.find(s_.front()) == std::string_view::npos) return false;
    got = s_.front();
    s_.remove_prefix(1);
    return true;
  }
  // '.' and at least one digit; the fraction's value is not kept.
  bool fraction() {
    if (!take('.')) return false;
    std::size_t n = 0;
    while (n < s_.size() && s_[n] >= '0' && s_[n] <= '9') ++n;
    s_.remove_prefix(n);
    return n > 0;
  }
  bool at(char c) const { return !s_.empty() && s_.front() == c; }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// "YYYY-MM-DD" as days since 1970-01-01.
std::optional<std::int64_t> read_date(Fields& f) {
  int y = 0, m = 0, d = 0;
  if (!f.number(4, y) || !f.take('-') || !f.number(2, m) || !f.take('-') || !f.number(2, d))
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd}.time_since_epoch().count();
}

// "HH:MM:SS" as seconds into the day; a leap second ":60" reads as ":59".
std::optional<std::int64_t> read_time(Fields& f) {
  int h = 0, m = 0, s = 0;
  if (!f.number(2, h) || !f.take(':') || !f.number(2, m) || !f.take(':') || !f.number(2, s))
    return std::nullopt;
  if (h > 23 || m > 59 || s > 60) return std::nullopt;
  return h * 3600 + m * 60 + std::min(s, 59);
}

// An RFC 3339 date-time with its zone, as seconds since the epoch.
std::optional<std::int64_t> read_rfc3339(std::string_view text) {
  Fields f(text);
  char separator = 0, sign = 0;
  auto date = read_date(f);
  if (!date || !f.take_any("Tt ", separator)) return std::nullopt;
  auto time = read_time(f);
  if (!time || (f.at('.') && !f.fraction())) return std::nullopt;
  std::int64_t offset = 0;
  if (!f.take('Z') && !f.take('z')) {
    int oh = 0, om = 0;
    if (!f.take_any("+-", sign) || !f.number(2, oh) || !f.take(':') || !f.number(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  if (!f.done()) return std::nullopt;
  return *date * 86400 + *time - offset;
}

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction, taken as UTC.
std::optional<std::int64_t> read_naive_utc(std::string_view text) {
  Fields f(text);
  auto date = read_date(f);
  if (!date || !f.take('T')) return std::nullopt;
  auto time = read_time(f);
  if (!time || (f.at('.') && !f.fraction()) || !f.done()) return std::nullopt;
  return *date * 86400 + *time;
}

// The first `n` bytes, or fewer so that no character is cut.
std::string_view prefix_bytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The local calendar date of a moment, when it has a four-digit year.
std::optional<std::string> local_day(std::int64_t epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  const long long year = local.tm_year + 1900LL;
  if (year < 0 || year > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", year, local.tm_mon + 1, local.tm_mday);
}

}  // namespace

Result<FrontmatterSplit> split_frontmatter(std::string_view note) {
  note = without_bom(note);
  re2::StringPiece match[2];  // the whole match, then the block
  if (!document_pattern().Match(note, 0, note.size(), RE2::ANCHOR_START, match, 2))
    return fail(std::string(kNoFrontmatter));
  return FrontmatterSplit{std::string(match[1]), std::string(note.substr(match[0].size()))};
}

Result<asset::AssetFrontmatter> parse_asset_frontmatter(std::string_view note) {
  note = without_bom(note);
  re2::StringPiece block;
  if (!RE2::PartialMatch(note, frontmatter_pattern(), &block)) return fail(std::string(kNoFrontmatter));
  auto record = asset::asset_frontmatter_from_yaml(std::string_view(block.data(), block.size()));
  if (!record) return fail(std::move(record.error()).add_context("Failed to parse YAML frontmatter"));
  return std::move(*record);
}

std::optional<std::string> frontmatter_field(std::string_view note, std::string_view key) {
  if (!note.starts_with("---\n")) return std::nullopt;
  std::string_view rest = note.substr(4);
  std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view block = rest.substr(0, close);
  while (!block.empty()) {
    std::size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    block = lf == std::string_view::npos ? std::string_view{} : block.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || text::trim_white_space(line.substr(0, colon)) != key) continue;
    std::string_view value = text::trim_white_space(line.substr(colon + 1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

CaptureTime capture_time_of(std::string_view source) {
  CaptureTime out;
  out.source = std::string(source);
  if (!source.empty()) {
    std::optional<std::int64_t> seconds = read_rfc3339(source);
    if (!seconds) seconds = read_naive_utc(source);
    if (!seconds && source.size() >= 10) {
      std::string_view first = prefix_bytes(source, 10);
      Fields f(first);
      if (auto days = read_date(f); days && f.done()) seconds = *days * 86400;
    }
    if (seconds)
      out.epoch_ms = *seconds * 1000;
    else
      LV_DEBUG(logger(), "Failed to parse date: '{}'", source);
  }
  std::optional<std::string> day;
  if (out.epoch_ms > 0) day = local_day(out.epoch_ms / 1000);
  out.day = day ? std::move(*day) : std::string(prefix_bytes(source, 10));
  return out;
}

CaptureTime parse_frontmatter_datetime(const asset::AssetFrontmatter& fm) {
  if (fm.captured_at) return capture_time_of(*fm.captured_at);
  if (fm.md_created_at) return capture_time_of(*fm.md_created_at);
  return capture_time_of({});
}

}  // namespace lumvale::utils
