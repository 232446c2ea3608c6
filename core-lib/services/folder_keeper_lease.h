// The folder-keeper lease: which daemon runs a vault's shared jobs (git sync, record
// checks) on this computer. This module holds the lease records, their file form and
// names, the keeper's turns and the give-up on the way out.
//
// Files, all in the vault's lease folder (its .git folder, else its .tmp folder):
//   folder-keeper.lock               lock file, guards every read and replacement
//   folder-keeper.<device_name>.json this computer's lease
//   folder-keeper.<device_name>.tmp  the temporary file while the lease is replaced
//                                    (atomic_write's; only ever written under the lock)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/error.h"

namespace lumvale::services {

// Another daemon that asked the keeper to hand the jobs over.
struct Wanted {
  std::string brand;
  std::uint32_t pid = 0;
  std::int64_t at = 0;  // Unix seconds
  bool operator==(const Wanted&) const = default;
};

struct Lease {
  std::string brand;  // edition key of the keeping daemon
  std::string app;    // its edition's display name
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::int64_t since = 0;      // Unix seconds
  std::int64_t heartbeat = 0;  // Unix seconds
  std::optional<Wanted> wanted_by;
  bool operator==(const Lease&) const = default;
};

// The daemon's own identity as a keeper. Only brand and pid decide whether a lease
// names this daemon.
struct LeaseHolder {
  std::string brand;
  std::string app;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};

inline constexpr std::string_view kLeaseLockFileName = "folder-keeper.lock";

// The vault's .git folder when that is a directory, else its .tmp folder. Creates nothing.
std::filesystem::path lease_folder(const std::filesystem::path& vault_root);

// "folder-keeper.<device>.json"; the no-argument form uses this computer's device_name.
std::string lease_file_name();
std::string lease_file_name_for(std::string_view device);

// "folder-keeper.<pid>.tmp"
std::string temp_file_name(std::uint32_t pid);

// Reads a lease file's bytes: brand, app, pid (u32), port (u16), since and heartbeat
// (i64) required; wanted_by absent or null means nobody asked; unknown keys skipped;
// a key given twice is invalid.
Result<Lease> read_lease(std::string_view bytes);

// The lease file's bytes: pretty-printed, keys in record order, wanted_by only when
// set, no newline after the closing brace.
std::string write_lease(const Lease& lease);

// On the way out: under the exclusive lock, deletes this computer's lease when it
// names `holder` (same pid and brand). True when the lease named the holder (even if
// the delete then failed); false in every other case. Waits for the lock as long as
// another daemon holds it.
bool release_lease_if_held(const std::filesystem::path& lease_dir, const LeaseHolder& holder);

// ---------------------------------------------------------------------------------------
// The keeper's turns. Each daemon with a main folder runs one turn at start and then one
// every 30 seconds: under the exclusive lock it reads the lease, decides, and writes the
// outcome. A lumvale daemon has precedence: it marks the lease as wanted, and a keeper of
// another brand hands the jobs over (removes the lease) on its next turn.

// A keeper's lease (and an asker's mark) counts for this long after its last turn.
inline constexpr std::int64_t kKeeperFreshSeconds = 150;
inline constexpr std::chrono::seconds kKeeperTurnInterval{30};
inline constexpr std::string_view kPrecedenceBrand = "lumvale";

// Outcomes of one turn.
struct KeeperKeep {
  Lease lease;  // written: this daemon keeps or renews
  bool operator==(const KeeperKeep&) const = default;
};
struct KeeperTakeOver {
  Lease previous;
  std::string reason;
  Lease lease;  // written: names this daemon
  bool operator==(const KeeperTakeOver&) const = default;
};
struct KeeperHandOver {
  Wanted to;  // the lease file is removed
  bool operator==(const KeeperHandOver&) const = default;
};
struct KeeperDefer {
  Lease lease;  // the lease as read, with wanted_by naming this daemon when it asked
  bool asked = false;
  bool operator==(const KeeperDefer&) const = default;
};
using KeeperTurn = std::variant<KeeperKeep, KeeperTakeOver, KeeperHandOver, KeeperDefer>;

// The pure decision of a turn. `holder_alive` tells whether the lease's process still
// runs (only asked when the lease names another daemon).
KeeperTurn decide_keeper_turn(const std::optional<Lease>& read, const LeaseHolder& me, std::int64_t now,
                              bool holder_alive);

// True when the system has a running process with this id.
bool process_is_alive(std::uint32_t pid);

// One daemon's keeper of one main folder. The process has one (below); tests make
// several to play different daemons on one folder.
class FolderKeeper {
 public:
  FolderKeeper(std::filesystem::path main_folder, LeaseHolder identity);
  ~FolderKeeper();  // stops the thread
  FolderKeeper(const FolderKeeper&) = delete;
  FolderKeeper& operator=(const FolderKeeper&) = delete;

  // One turn, waiting for the lock as long as another daemon holds it.
  void settle();
  // Starts the "folder-keeper" thread: a turn every `interval` until stop().
  void start_thread(std::chrono::milliseconds interval);
  void stop();
  // Gives the lease up on the way out: stops keeping, removes the lease when it names
  // this daemon. True when it did.
  bool release();
  // Whether this daemon may run the shared jobs now: it keeps them and its last turn
  // ended less than 150 s ago (a keeper whose turns stop lets go when its lease goes stale).
  bool keeps_folder_jobs() const;
  // The line for the vault-sync status; none before a lease has been seen.
  std::optional<std::string> status() const;

  const LeaseHolder& identity() const { return identity_; }
  std::filesystem::path lease_folder() const;

 private:
  const std::filesystem::path main_folder_;
  const LeaseHolder identity_;
  std::atomic<bool> keeping_{false};
  mutable std::mutex mutex_;
  std::optional<Lease> last_lease_;                                // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> last_turn_;  // guarded by mutex_
  std::jthread thread_;
};

// --- the process's keeper ---
// Starts it once (later calls do nothing): builds this daemon's identity (this build's
// brand and name, pid, `port`), runs one turn here, then a turn every `interval` on the
// "folder-keeper" thread.
void start_folder_keeper(const std::filesystem::path& main_folder, std::uint16_t port,
                         std::chrono::milliseconds interval = kKeeperTurnInterval);
// One turn; nothing when the keeper never started.
void settle_folder_keeper();
// On the way out (app and idle watchers).
void release_folder_keeper();
// True in a daemon whose keeper never started (without a main folder it runs the shared
// jobs itself); otherwise FolderKeeper::keeps_folder_jobs.
bool keeps_folder_jobs();
std::optional<std::string> folder_keeper_status();

}  // namespace lumvale::services
