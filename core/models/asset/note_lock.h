// The note lock: the `lock` text of an asset note that a worker transcribing or
// captioning it writes, "<host>:<pid>:<unix seconds>", and the check that tells whether
// its holder is gone. The lock is advisory; only the workers, the reconciler and the
// requeue of captions honour it.
//
// A lock of this process always holds. A lock of another process on this computer
// holds while that process runs, however old. A lock naming another computer (or one
// whose pid can't be read) can't be checked against a process table, so it holds for
// an hour: it is stale from an age of 3601 seconds on. A lock that can't be read at
// all never becomes stale; something else must remove it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumvale::asset {

struct AssetFrontmatter;

// How long a lock of another computer holds: stale once older than this.
inline constexpr std::int64_t kForeignLockMaxAgeSeconds = 3600;

// The host part of a lock written here: the host name (invalid UTF-8 replaced by
// U+FFFD), or "unknown" when it can't be read.
std::string lock_host_name();

// "<host>:<pid>:<unix seconds>" for this process and computer, now.
std::string make_lock_value();

struct LockParts {
  std::string_view host;
  std::optional<std::uint32_t> pid;      // none: not an unsigned 32-bit decimal
  std::optional<std::int64_t> taken_at;  // none: not a signed 64-bit decimal
};

// The first three colon-separated pieces of a lock text (empty pieces count; further
// pieces are ignored). None when there are fewer than three. A number may carry a
// leading '+' (the time also a '-'); anything else but digits, an empty piece or a value
// out of range leaves that number unread.
std::optional<LockParts> parse_lock_value(std::string_view lock);

// Whether the lock text is stale at `now_unix_seconds`, asking the operating system for
// this process's id, the host name and whether the holder runs. Logs a warning when,
// and only when, the answer is yes. Never fails.
bool lock_text_is_stale(std::string_view lock, std::int64_t now_unix_seconds);

// Yes when the record has a lock and it is stale now; no without a lock.
bool lock_is_stale(const AssetFrontmatter& record);

}  // namespace lumvale::asset
