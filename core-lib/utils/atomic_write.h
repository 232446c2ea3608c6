// Files that others read while they change are replaced whole: the new content goes to
// a temporary file beside the target, is flushed to disk, and is then renamed onto the
// target, so a reader (or a crash) sees the old content or the new, never a part.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace lumvale::utils {

// The temporary file used to replace `target`: its extension replaced by "tmp"
// ("memo.md" gives "memo.tmp", "notes" gives "notes.tmp", ".gitignore" gives
// ".gitignore.tmp"). Targets that differ only in extension share it.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Who may read the file an atomic write leaves.
enum class FileAccess {
  // The mode, owner and group of the file replaced (owner and group as far as this
  // process may give them); a new file gets the usual mode, 0666 less the umask.
  keep,
  // 0600, whatever the file replaced allowed: for private state (the port file, queues).
  owner_only,
};

// Replaces `target` with `bytes`, creating its missing parent folders. Writes that share a
// temporary file are serialised within this process; others run in parallel. A rename
// that fails is tried again, five times in all with a growing pause (the last failures take
// 0.6 s in total), after which the temporary file is removed and the target is unchanged.
// The temporary file is made anew for each write (never readable by others before it
// has its final mode); a link in its place is refused, not followed or removed.
Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                          FileAccess access = FileAccess::keep);

// Writes `text` unless the target already holds exactly it (as valid UTF-8). True when
// nothing had to be written, so its modification time is unchanged; false after a write.
// The file's mode, owner and group are kept (FileAccess::keep).
Result<bool> atomic_write_if_changed(const std::filesystem::path& target, std::string_view text);

namespace detail {
// How many temporary paths have a write in progress or waiting (the lock table's size).
std::size_t atomic_write_locks_in_use();
}  // namespace detail

}  // namespace lumvale::utils
