#include "core-lib/services/folder_keeper_lease.h"

#include <fmt/format.h>

#include <pthread.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "core-lib/utils/atomic_write.h"
#include "core-lib/utils/paths.h"
#include "core/edition.h"
#include "core/json/reader.h"
#include "core/log.h"
#include "platform/file_lock.h"
#include "platform/process_watch.h"
#include "platform/system_info.h"

namespace lumvale::services {
namespace fs = std::filesystem;

fs::path lease_folder(const fs::path& vault_root) {
  fs::path git = vault_root / ".git";
  std::error_code ec;
  if (fs::is_directory(git, ec)) return git;
  return vault_root / ".tmp";
}

std::string lease_file_name_for(std::string_view device) { return fmt::format("folder-keeper.{}.json", device); }

std::string lease_file_name() { return lease_file_name_for(utils::device_name()); }

std::string temp_file_name(std::uint32_t pid) { return fmt::format("folder-keeper.{}.tmp", pid); }

namespace {

Result<Wanted> read_wanted(const json::Reader& r, const json::Node& n) {
  static constexpr json::FieldSpec kFields[] = {json::required("brand"), json::required("pid"), json::required("at")};
  Wanted w;
  auto res = r.read_record(
      n, "struct Wanted", kFields,
      [&](std::size_t i, const json::Node& v) -> Result<void> {
        switch (i) {
          case 0: { LV_ASSIGN_OR_RETURN(w.brand, r.read_string(v), ""); break; }
          case 1: { LV_ASSIGN_OR_RETURN(w.pid, r.read_u32(v), ""); break; }
          case 2: { LV_ASSIGN_OR_RETURN(w.at, r.read_i64(v), ""); break; }
        }
        return {};
      },
      [](std::size_t) {});
  if (!res) return std::unexpected(res.error());
  return w;
}

}  // namespace

Result<Lease> read_lease(std::string_view bytes) {
  LV_ASSIGN_OR_RETURN(auto doc, json::Document::parse(bytes), "");
  json::Reader r(doc);
  static constexpr json::FieldSpec kFields[] = {
      json::required("brand"), json::required("app"),       json::required("pid"),
      json::required("port"),  json::required("since"),     json::required("heartbeat"),
      json::optional_field("wanted_by")};
  Lease lease;
  auto res = r.read_record(
      doc.root(), "struct Lease", kFields,
      [&](std::size_t i, const json::Node& v) -> Result<void> {
        switch (i) {
          case 0: { LV_ASSIGN_OR_RETURN(lease.brand, r.read_string(v), ""); break; }
          case 1: { LV_ASSIGN_OR_RETURN(lease.app, r.read_string(v), ""); break; }
          case 2: { LV_ASSIGN_OR_RETURN(lease.pid, r.read_u32(v), ""); break; }
          case 3: { LV_ASSIGN_OR_RETURN(lease.port, r.read_u16(v), ""); break; }
          case 4: { LV_ASSIGN_OR_RETURN(lease.since, r.read_i64(v), ""); break; }
          case 5: { LV_ASSIGN_OR_RETURN(lease.heartbeat, r.read_i64(v), ""); break; }
          case 6:
            if (!v.is_null()) {
              LV_ASSIGN_OR_RETURN(lease.wanted_by, read_wanted(r, v), "");
            }
            break;
        }
        return {};
      },
      [](std::size_t) {});
  if (!res) return std::unexpected(res.error());
  return lease;
}

namespace {

// The lease in a file; none when it is missing, unreadable or not a lease.
std::optional<Lease> read_lease_file(const fs::path& lease_path) {
  std::ifstream in(lease_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto lease = read_lease(bytes);
  if (!lease) return std::nullopt;
  return std::move(*lease);
}

bool names(const Lease& lease, const LeaseHolder& holder) {
  return lease.pid == holder.pid && lease.brand == holder.brand;
}

}  // namespace

bool release_lease_if_held(const fs::path& lease_dir, const LeaseHolder& holder) {
  auto lock = platform::FileLock::lock_exclusive(lease_dir / kLeaseLockFileName);
  if (!lock) return false;
  const fs::path lease_path = lease_dir / lease_file_name();
  auto lease = read_lease_file(lease_path);
  if (!lease || !names(*lease, holder)) return false;
  std::error_code ec;
  fs::remove(lease_path, ec);  // a failed delete still counts as given up
  return true;
}

// --- the keeper's turns ---

namespace {

using SteadyClock = std::chrono::steady_clock;

spdlog::logger& keeper_logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::folder_keeper");
  return l;
}

bool fresh(std::int64_t now, std::int64_t at) { return now - at <= kKeeperFreshSeconds; }

Lease new_lease(const LeaseHolder& me, std::int64_t now) {
  return Lease{me.brand, me.app, me.pid, me.port, now, now, std::nullopt};
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

KeeperTurn decide_keeper_turn(const std::optional<Lease>& read, const LeaseHolder& me, std::int64_t now,
                              bool holder_alive) {
  if (!read) return KeeperKeep{new_lease(me, now)};
  const Lease& lease = *read;
  if (names(lease, me)) {
    if (const auto& w = lease.wanted_by; w && fresh(now, w->at) && w->pid != me.pid &&
                                         w->brand == kPrecedenceBrand && me.brand != kPrecedenceBrand)
      return KeeperHandOver{*w};
    // Renewed: a stale or own asker is dropped.
    return KeeperKeep{Lease{me.brand, me.app, me.pid, me.port, lease.since, now, std::nullopt}};
  }
  if (!holder_alive) return KeeperTakeOver{lease, "its process has ended", new_lease(me, now)};
  if (!fresh(now, lease.heartbeat)) return KeeperTakeOver{lease, "no heartbeat for over 150 s", new_lease(me, now)};
  if (me.brand == kPrecedenceBrand && lease.brand != kPrecedenceBrand) {
    Lease marked = lease;
    marked.wanted_by = Wanted{me.brand, me.pid, now};
    return KeeperDefer{std::move(marked), true};
  }
  return KeeperDefer{lease, false};
}

bool process_is_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return platform::process_is_running(static_cast<int>(pid));
}

FolderKeeper::FolderKeeper(fs::path main_folder, LeaseHolder identity)
    : main_folder_(std::move(main_folder)), identity_(std::move(identity)) {}

FolderKeeper::~FolderKeeper() { stop(); }

fs::path FolderKeeper::lease_folder() const { return services::lease_folder(main_folder_); }

void FolderKeeper::settle() {
  const fs::path folder = lease_folder();
  const bool was_keeping = keeping_.load();
  const std::int64_t now = unix_now();

  // Lock, read, decide and write; the lock is let go before logging and bookkeeping.
  auto turn = [&]() -> Result<KeeperTurn> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::from_code(ec, "cannot create the folder"));
    LV_ASSIGN_OR_RETURN(auto lock, platform::FileLock::lock_exclusive(folder / kLeaseLockFileName), "");
    const fs::path lease_path = folder / lease_file_name();
    const std::optional<Lease> read = read_lease_file(lease_path);
    const bool holder_alive = read && !names(*read, identity_) ? process_is_alive(read->pid) : true;
    KeeperTurn decided = decide_keeper_turn(read, identity_, now, holder_alive);

    const Lease* to_write = nullptr;
    if (auto* k = std::get_if<KeeperKeep>(&decided)) to_write = &k->lease;
    if (auto* t = std::get_if<KeeperTakeOver>(&decided)) to_write = &t->lease;
    if (auto* d = std::get_if<KeeperDefer>(&decided)) to_write = &d->lease;
    if (!to_write) {
      fs::remove(lease_path, ec);  // handing over; a failed removal is ignored
    } else if (!read || *read != *to_write) {
      // Replaced whole, so a daemon that reads without the lock never sees half a lease.
      LV_RETURN_IF_ERROR(utils::atomic_write(lease_path, write_lease(*to_write)), "");
    }
    return decided;
  }();

  if (!turn) {
    LV_WARN(keeper_logger(), "folder-keeper: cannot read or write the lease in {}: {} — keeping the jobs here",
            folder.string(), turn.error().display());
    keeping_ = true;
    std::lock_guard lock(mutex_);
    last_turn_ = SteadyClock::now();
    return;
  }

  std::optional<Lease> last;
  bool keeping = false;
  if (auto* t = std::get_if<KeeperTakeOver>(&*turn)) {
    LV_WARN(keeper_logger(), "folder-keeper: took over this folder's shared jobs from {} (pid {}): {}", t->previous.app,
            t->previous.pid, t->reason);
    last = t->lease;
    keeping = true;
  } else if (auto* k = std::get_if<KeeperKeep>(&*turn)) {
    if (!was_keeping) LV_INFO(keeper_logger(), "folder-keeper: this daemon keeps the folder's shared jobs (git, record checks)");
    last = k->lease;
    keeping = true;
  } else if (auto* h = std::get_if<KeeperHandOver>(&*turn)) {
    LV_INFO(keeper_logger(), "folder-keeper: handed the folder's shared jobs to {} (pid {})", h->to.brand, h->to.pid);
  } else if (auto* d = std::get_if<KeeperDefer>(&*turn)) {
    if (was_keeping || d->asked)
      LV_INFO(keeper_logger(), "folder-keeper: {} (pid {}) keeps this folder's shared jobs{}", d->lease.app,
              d->lease.pid, d->asked ? "; asked it to hand them over" : "");
    last = d->lease;
  }
  keeping_ = keeping;
  std::lock_guard lock(mutex_);
  last_lease_ = std::move(last);
  last_turn_ = SteadyClock::now();
}

void FolderKeeper::start_thread(std::chrono::milliseconds interval) {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this, interval](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "folder-keeper");
    std::mutex m;
    std::condition_variable_any wake;
    for (;;) {
      {
        std::unique_lock lock(m);
        wake.wait_for(lock, stop, interval, [] { return false; });
      }
      if (stop.stop_requested()) return;
      try {
        settle();
      } catch (const std::exception& e) {
        LV_ERROR(keeper_logger(), "folder-keeper: turn failed: {}", e.what());
      } catch (...) {
        LV_ERROR(keeper_logger(), "folder-keeper: turn failed");
      }
    }
  });
}

void FolderKeeper::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool FolderKeeper::release() {
  keeping_ = false;
  const bool released = release_lease_if_held(lease_folder(), identity_);
  if (released) LV_INFO(keeper_logger(), "folder-keeper: released this folder's shared jobs on the way out");
  return released;
}

bool FolderKeeper::keeps_folder_jobs() const {
  if (!keeping_.load()) return false;
  std::lock_guard lock(mutex_);
  return last_turn_ && SteadyClock::now() - *last_turn_ < std::chrono::seconds(kKeeperFreshSeconds);
}

std::optional<std::string> FolderKeeper::status() const {
  const bool keeps = keeps_folder_jobs();
  std::lock_guard lock(mutex_);
  if (!last_lease_) return std::nullopt;
  if (keeps) return fmt::format("{} keeps this folder's shared jobs (git, record checks)", last_lease_->app);
  return fmt::format("{} (pid {}) keeps this folder's shared jobs; this app answers its own requests",
                     last_lease_->app, last_lease_->pid);
}

// --- the process's keeper ---

namespace {

std::atomic<bool> g_started{false};
std::mutex g_start_mutex;
// Set once and never freed: the thread runs for the life of the process, and the
// process ends it rather than waiting at exit for a turn that may be waiting for the lock.
std::atomic<FolderKeeper*> g_keeper{nullptr};

}  // namespace

void start_folder_keeper(const fs::path& main_folder, std::uint16_t port, std::chrono::milliseconds interval) {
  FolderKeeper* keeper = nullptr;
  {
    std::lock_guard lock(g_start_mutex);
    if (g_keeper.load()) return;
    LeaseHolder me{std::string(edition_key(kBuildEdition)), std::string(edition_display_name(kBuildEdition)),
                   static_cast<std::uint32_t>(platform::current_pid()), port};
    keeper = new FolderKeeper(main_folder, std::move(me));
    g_started = true;
    g_keeper = keeper;
  }
  keeper->settle();
  keeper->start_thread(interval);
}

void settle_folder_keeper() {
  if (auto* k = g_keeper.load()) k->settle();
}

void release_folder_keeper() {
  if (auto* k = g_keeper.load()) (void)k->release();
}

bool keeps_folder_jobs() {
  if (!g_started.load()) return true;
  auto* k = g_keeper.load();
  return k && k->keeps_folder_jobs();
}

std::optional<std::string> folder_keeper_status() {
  auto* k = g_keeper.load();
  if (!k) return std::nullopt;
  return k->status();
}

}  // namespace lumvale::services
