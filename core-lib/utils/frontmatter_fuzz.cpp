// Arbitrary bytes as a note: the front-matter split, the asset note reader, the field
// lookup, the capture time and the memo note reader and rewrite must answer without
// crashing or hanging, and what they give must fit together: a split reassembles into
// the note, a note that splits also has a block to parse, a memo rewrite reads back
// with its new values and keeps the body, and a memo value written as a scalar reads
// back as the text it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core-lib/services/memo_kind.h"
#include "core-lib/utils/asset_note.h"
#include "core-lib/utils/frontmatter.h"
#include "core/text/unicode.h"

namespace {

constexpr std::size_t kMaxNote = 64 * 1024;  // notes are small; a cap keeps every run short

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumvale;
  if (size > kMaxNote) return 0;
  const std::string_view note(reinterpret_cast<const char*>(data), size);
  const std::string_view unmarked = note.starts_with("\xEF\xBB\xBF") ? note.substr(3) : note;

  auto split = utils::split_frontmatter(note);
  auto parsed = utils::parse_asset_frontmatter(note);
  if (split) {
    check(unmarked.starts_with("---"));
    check(unmarked.ends_with(split->body));
    check(unmarked.substr(unmarked.find('\n') + 1).starts_with(split->frontmatter));
    check(parsed || parsed.error().display() != "No frontmatter found in markdown");
  }
  auto read = utils::read_asset_note(note);
  check(read.has_value() == parsed.has_value());

  (void)utils::frontmatter_field(note, "title");
  auto first_line = note.substr(0, note.find('\n'));
  auto when = utils::capture_time_of(first_line);
  check(when.epoch_ms % 1000 == 0);
  check(when.day.size() <= 10);

  (void)services::memo_record_from_text("m.md", note);
  if (auto memo = services::split_memo_note(note)) {
    check(memo->frontmatter.ends_with('\n'));
    // A rewrite keeps the rest, reads back with the new values, and is stable.
    auto kind = services::MemoKind::errand;
    if (auto rewritten = services::rewrite_memo_note("m.md", note, kind, "round", " milk\nbread ")) {
      check(rewritten->ends_with(memo->rest));
      auto record = services::memo_record_from_text("m.md", *rewritten);
      check(record && record->kind == kind && record->memo_kind_by == "round" &&
            record->memo_about == "milk bread");
      auto again = services::rewrite_memo_note("m.md", *rewritten, kind, "round", " milk\nbread ");
      check(again.has_value());
      // Stable, unless a line ends in several CRs (each rewrite drops one).
      if (note.find('\r') == std::string_view::npos) check(*again == *rewritten);
    }
  }

  // A value without line breaks reads back trimmed, whatever it holds.
  if (text::is_valid_utf8(first_line) && first_line.find('\r') == std::string_view::npos &&
      first_line.find("\xC2\x85") == std::string_view::npos &&
      first_line.find("\xE2\x80\xA8") == std::string_view::npos &&
      first_line.find("\xE2\x80\xA9") == std::string_view::npos) {
    std::string scalar = services::yaml_scalar_text(first_line);
    check(scalar.find('\n') == std::string::npos);
    auto record = services::memo_record_from_text("m.md", "---\nmemo_about: " + scalar + "\n---\n");
    check(record.has_value());
    std::string_view expected = text::trim_white_space(first_line);
    check(expected.empty() ? !record->memo_about : record->memo_about == expected);
  }
  return 0;
}
