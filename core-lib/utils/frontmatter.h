// The front-matter block of a vault note: the YAML text between an opening line of
// three hyphens and the next line that starts with three hyphens. These helpers find
// and read that block; they never touch files (callers read the note, and asset notes
// are written back with render_asset_markdown).
//
// The opening line is "---", optionally followed by spaces or tabs, then LF or CR LF,
// at the very start of the note (a UTF-8 byte order mark before it is dropped). The
// block is the shortest text after which a line break and three hyphens follow, so it
// never includes the line break before its closing fence, and a line inside it that
// starts with three hyphens ends it early.
//
// Any thread may call these at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/models/asset/asset_frontmatter.h"

namespace lumvale::utils {

struct FrontmatterSplit {
  std::string frontmatter;  // without fences and without the line break before the closing one
  std::string body;         // byte for byte as in the note
  bool operator==(const FrontmatterSplit&) const = default;
};

// Cuts a note into its block and its body. The closing line must hold only the three
// hyphens and spaces or tabs, and must end in a line break; the block grows past
// earlier closing candidates until one does. "No frontmatter found in markdown" when
// there is none.
Result<FrontmatterSplit> split_frontmatter(std::string_view note);

// Reads an asset note's block (ended at the first line that starts with three hyphens,
// whatever follows them on that line) into the record. Errors: "No frontmatter found in
// markdown", or the record reader's error under "Failed to parse YAML frontmatter".
Result<asset::AssetFrontmatter> parse_asset_frontmatter(std::string_view note);

// One key's value from a note that is not an asset note, line by line without a YAML
// reader: the note must open with exactly "---\n" (no byte order mark, no CR, nothing
// after the hyphens); the block ends at the first "\n---". The first line whose text
// before its first ':' is the key (trimmed, case-sensitive) and whose value (trimmed,
// then stripped of leading and trailing '"') is not empty answers. Single quotes,
// escapes, comments and multi-line values are not interpreted.
std::optional<std::string> frontmatter_field(std::string_view note, std::string_view key);

// When an asset was captured.
struct CaptureTime {
  std::string source;         // the value the time was read from
  std::string day;            // "YYYY-MM-DD" in local time when epoch_ms > 0, else the start of `source`
  std::int64_t epoch_ms = 0;  // whole seconds since 1970 times 1000; 0 when nothing could be read
  bool operator==(const CaptureTime&) const = default;
};

// The capture time of an asset: from `captured_at` when it is set (even empty), else
// from `md_created_at`, else from nothing. Never fails.
CaptureTime parse_frontmatter_datetime(const asset::AssetFrontmatter& fm);

// The capture time of one value, tried in order as: an RFC 3339 date-time with its
// zone ('T', 't' or ' ' between date and time, any fraction); "YYYY-MM-DDTHH:MM:SS"
// with an optional fraction, taken as UTC; its first 10 bytes as "YYYY-MM-DD", taken as
// midnight UTC. Fractions are dropped. A value that does not read gives 0 and a debug
// log line "Failed to parse date: '<value>'". `day` is the local calendar date of a
// time after 1970-01-01T00:00:00Z, else the value's first 10 bytes (never cutting a
// character, so fewer when the 10th byte is inside one).
CaptureTime capture_time_of(std::string_view source);

}  // namespace lumvale::utils
