#include "core/models/asset/note_lock.h"

#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"
#include "core/models/asset/asset_frontmatter.h"
#include "core/text/unicode.h"
#include "platform/process_watch.h"
#include "platform/system_info.h"

namespace lumvale::asset {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::asset::note_lock");
  return l;
}

// Decimal digits only after an optional sign; from_chars alone would take a '-' for
// an unsigned number's wrap-around and never a '+'.
template <class Int>
std::optional<Int> parse_decimal(std::string_view piece, bool allow_minus) {
  bool negative = false;
  if (!piece.empty() && (piece[0] == '+' || (allow_minus && piece[0] == '-'))) {
    negative = piece[0] == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  // Read the magnitude unsigned so the most negative value still fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), magnitude);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  if (!negative) {
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(magnitude);
  }
  std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) + 1;
  if (magnitude > limit) return std::nullopt;
  if (magnitude == limit) return std::numeric_limits<Int>::min();
  return static_cast<Int>(-static_cast<std::int64_t>(magnitude));
}

// The host name as the lock writer takes it; none when it can't be read or is empty.
std::optional<std::string> this_host() {
  auto name = platform::host_name();
  if (!name || name->empty()) return std::nullopt;
  return text::lossy_utf8(*name);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string lock_host_name() { return this_host().value_or("unknown"); }

std::string make_lock_value() {
  return fmt::format("{}:{}:{}", lock_host_name(), static_cast<std::uint32_t>(platform::current_pid()),
                     unix_now());
}

std::optional<LockParts> parse_lock_value(std::string_view lock) {
  auto first = lock.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = lock.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto third = lock.find(':', second + 1);
  std::string_view time_piece =
      lock.substr(second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
  LockParts parts;
  parts.host = lock.substr(0, first);
  parts.pid = parse_decimal<std::uint32_t>(lock.substr(first + 1, second - first - 1), false);
  parts.taken_at = parse_decimal<std::int64_t>(time_piece, true);
  return parts;
}

bool lock_text_is_stale(std::string_view lock, std::int64_t now_unix_seconds) {
  auto parts = parse_lock_value(lock);
  if (!parts) return false;

  if (parts->pid) {
    // Our own lock holds whatever computer it names: two tasks of one daemon never
    // take a note from each other through this check.
    if (*parts->pid == static_cast<std::uint32_t>(platform::current_pid())) return false;
    auto host = this_host();
    if (host && *host == parts->host) {
      // A pid of 2^31 or more is negative as a signed pid: no such process.
      int pid = static_cast<int>(static_cast<std::int32_t>(*parts->pid));
      if (platform::process_is_running(pid)) return false;
      LV_WARN(logger(), "Lock holder pid {} is no longer running (this host): {}. Ignoring lock.",
              *parts->pid, lock);
      return true;
    }
  }

  // Another computer's process table can't be asked: judge by age alone.
  if (!parts->taken_at) return false;
  // Saturate rather than overflow on absurd times; a future time gives a negative age.
  std::int64_t age;
  if (__builtin_sub_overflow(now_unix_seconds, *parts->taken_at, &age))
    age = *parts->taken_at < 0 ? std::numeric_limits<std::int64_t>::max()
                               : std::numeric_limits<std::int64_t>::min();
  if (age <= kForeignLockMaxAgeSeconds) return false;
  LV_WARN(logger(), "Lock is stale ({}s old, foreign host): {}. Ignoring lock.", age, lock);
  return true;
}

bool lock_is_stale(const AssetFrontmatter& record) {
  if (!record.lock) return false;
  return lock_text_is_stale(*record.lock, unix_now());
}

}  // namespace lumvale::asset
