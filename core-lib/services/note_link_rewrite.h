// Rewrites old link prefixes in every markdown note of a folder tree (the photo-address
// migrations of the vault notes). Blocking: the caller runs it off its async threads.
//
// The walk stays inside the tree: symbolic links are never followed (only the root
// itself may be one), and a note is opened without following a link, so a link swapped
// in during the walk can't redirect a read or a write outside. A changed note is
// replaced whole (temporary file, then rename), so a crash mid-write leaves the old
// note or the new one, never a truncated one. A note that can't be read, or isn't
// UTF-8, is counted and left untouched.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace lumvale::services {

struct NoteLinkRewriteCounts {
  std::size_t notes_seen = 0;        // "*.md" files found (extension exactly "md")
  std::size_t notes_changed = 0;     // notes written back
  std::size_t notes_unreadable = 0;  // notes that could not be read or are not UTF-8; left as they are
  std::size_t write_failures = 0;    // notes whose write-back failed; left as they were
  bool operator==(const NoteLinkRewriteCounts&) const = default;
};

// Replaces every `old_prefix_a`, then every `old_prefix_b`, with `new_prefix` in each
// note that holds either, and writes back only the notes whose text changed. An empty
// old prefix is ignored. `label` goes in front of the log lines (the migration id).
// Never fails as a whole: problems with single entries are skipped, counted or logged.
NoteLinkRewriteCounts rewrite_note_links(const std::filesystem::path& root, std::string_view new_prefix,
                                         std::string_view label, std::string_view old_prefix_a,
                                         std::string_view old_prefix_b);

}  // namespace lumvale::services
