#include "platform/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/file_lock.h"
#include "platform/known_folders.h"
#include "platform/secret_store_json.h"
#include "platform/secret_store_keyring.h"

namespace lumvale::platform {
namespace {

namespace fs = std::filesystem;
using secret_file::Credentials;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::platform::secret_store");
  return l;
}

// ---- Backend choice ----------------------------------------------------------------

enum class Backend { keyring, file };

std::mutex g_backend_mutex;
std::optional<Backend> g_backend;

// Held across the probe on purpose: every caller needs its answer before going on.
Backend backend() {
  std::lock_guard lock(g_backend_mutex);
  if (!g_backend) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus && *bus && keyring::answers()) {
      g_backend = Backend::keyring;
      LV_INFO(logger(), "Credentials are kept in the session keyring");
    } else {
      g_backend = Backend::file;
      LV_INFO(logger(), "No session keyring answers; credentials are kept in a private file");
    }
  }
  return *g_backend;
}

// ---- File store --------------------------------------------------------------------

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileId&) const = default;
};

FileId file_id(const struct stat& st) {
  auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// A file modified within this window of being read may be modified again without its
// identity changing (file times tick coarsely, down to 2 s on some file systems, and a
// replaced file's inode number can be reused), so a copy of it is not kept.
constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

struct Cache {
  fs::path path;
  FileId id;
  std::shared_ptr<const Credentials> entries;
};
std::mutex g_cache_mutex;
Cache g_cache;

struct Paths {
  fs::path folder, file, lock;
};

Result<Paths> store_paths() {
  auto data = local_app_data_folder();
  if (!data) return fail("No folder for application data (neither XDG_DATA_HOME nor HOME is set)");
  fs::path folder = *data / "Pelmora";
  return Paths{folder, folder / "credentials.json", folder / "credentials.lock"};
}

Result<std::string> read_whole(int fd) {
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return fail(Error::from_errno(errno, "read"));
    }
  }
}

// The file's entries: the cached copy while the file is unchanged, else read afresh.
Result<std::shared_ptr<const Credentials>> load(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::make_shared<const Credentials>();
    return fail(Error::from_errno(errno, "Failed to examine " + file.string()));
  }
  {
    std::lock_guard lock(g_cache_mutex);
    if (g_cache.entries && g_cache.path == file && g_cache.id == file_id(st)) return g_cache.entries;
  }

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::make_shared<const Credentials>();
    return fail(Error::from_errno(errno, "Failed to open " + file.string()));
  }
  struct stat opened{};
  int stat_rc = ::fstat(fd, &opened);
  auto text = read_whole(fd);
  ::close(fd);
  if (stat_rc != 0) return fail(Error::from_errno(errno, "Failed to examine " + file.string()));
  if (!text) return fail(std::move(text.error()).add_context("Failed to read " + file.string()));
  LV_ASSIGN_OR_RETURN(Credentials parsed, secret_file::parse_credentials(*text), file.string());
  auto entries = std::make_shared<const Credentials>(std::move(parsed));

  FileId id = file_id(opened);
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  if (id.mtime_ns + kRacyWindowNs < now_ns) {
    std::lock_guard lock(g_cache_mutex);
    g_cache = {file, id, entries};
  }
  return entries;
}

void forget_cache() {
  std::lock_guard lock(g_cache_mutex);
  g_cache = {};
}

// Creates the folder and any missing parents, each 0700.
Result<void> ensure_private_folder(const fs::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::from_errno(ENOTDIR, "Failed to create " + folder.string()));
  }
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    LV_RETURN_IF_ERROR(ensure_private_folder(folder.parent_path()), "");
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::from_errno(errno, "Failed to create " + folder.string()));
  return {};
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "write"));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(Error::from_errno(errno, "fsync"));
  return {};
}

// Writes a new file beside `file` (0600, a name no one else holds) and renames it over.
Result<void> replace_file(const Paths& paths, std::string_view text) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = paths.folder / fmt::format(".credentials.json.{:016x}.tmp", random());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 10))
      return fail(Error::from_errno(errno, "Failed to create " + temp.string()));
  }
  auto written = write_all(fd, text);
  ::close(fd);
  if (written && ::rename(temp.c_str(), paths.file.c_str()) != 0)
    written = fail(Error::from_errno(errno, "rename"));
  if (!written) {
    ::unlink(temp.c_str());
    return fail(std::move(written.error()).add_context("Failed to write " + paths.file.string()));
  }
  // The rename is durable once the folder is.
  if (int dir = ::open(paths.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Applies `change` to the file's entries under the cross-process lock; writes only
// when `change` reports a difference.
template <class Change>
Result<void> update_file(Change change) {
  LV_ASSIGN_OR_RETURN(Paths paths, store_paths(), "Failed to open the credential store");
  LV_RETURN_IF_ERROR(ensure_private_folder(paths.folder), "Failed to open the credential store");
  LV_ASSIGN_OR_RETURN(FileLock lock, FileLock::lock_exclusive(paths.lock), "Failed to open the credential store");
  LV_ASSIGN_OR_RETURN(auto current, load(paths.file), "Failed to read the credential store");
  Credentials entries = *current;
  if (!change(entries)) return {};
  LV_ASSIGN_OR_RETURN(std::string text, secret_file::render_credentials(entries),
                      "Failed to write the credential store");
  forget_cache();
  LV_RETURN_IF_ERROR(replace_file(paths, text), "Failed to write the credential store");
  return {};
}

Result<std::optional<std::string>> file_get(std::string_view name) {
  LV_ASSIGN_OR_RETURN(Paths paths, store_paths(), "Failed to open the credential store");
  LV_ASSIGN_OR_RETURN(auto entries, load(paths.file), "Failed to read the credential store");
  auto it = entries->find(name);
  if (it == entries->end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Result<void> file_put(std::string_view name, std::string_view value) {
  // Cheap answer first: the same value is already there.
  if (auto stored = file_get(name); stored && *stored == value) return {};
  return update_file([&](Credentials& entries) {
    auto [it, inserted] = entries.try_emplace(std::string(name), value);
    if (!inserted && it->second == value) return false;
    it->second = value;
    return true;
  });
}

Result<std::vector<std::optional<std::string>>> file_get_many(std::span<const std::string> names) {
  LV_ASSIGN_OR_RETURN(Paths paths, store_paths(), "Failed to open the credential store");
  LV_ASSIGN_OR_RETURN(auto entries, load(paths.file), "Failed to read the credential store");
  std::vector<std::optional<std::string>> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto it = entries->find(name);
    out.push_back(it == entries->end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  return out;
}

Result<void> file_put_many(std::span<const std::pair<std::string, std::string>> pairs) {
  auto all_stored = [&](const Credentials& entries) {
    for (const auto& [name, value] : pairs) {
      auto it = entries.find(name);
      if (it == entries.end() || it->second != value) return false;
    }
    return true;
  };
  {
    LV_ASSIGN_OR_RETURN(Paths paths, store_paths(), "Failed to open the credential store");
    if (auto current = load(paths.file); current && all_stored(**current)) return {};
  }
  return update_file([&](Credentials& entries) {
    if (all_stored(entries)) return false;
    for (const auto& [name, value] : pairs) entries[name] = value;
    return true;
  });
}

Result<void> file_delete(std::string_view name) {
  if (auto stored = file_get(name); stored && !stored->has_value()) return {};
  return update_file([&](Credentials& entries) {
    auto it = entries.find(name);
    if (it == entries.end()) return false;
    entries.erase(it);
    return true;
  });
}

}  // namespace

Result<void> secret_put(std::string_view name, std::string_view value) {
  if (name.empty()) return fail("A credential needs a name");
  LV_DEBUG(logger(), "Storing credential {}", name);
  if (backend() == Backend::keyring) {
    // Same rule as the file: storing what is there already changes nothing.
    if (auto stored = keyring::get(name); stored && *stored == value) return {};
    return keyring::put(name, value);
  }
  return file_put(name, value);
}

Result<std::optional<std::string>> secret_get(std::string_view name) {
  if (name.empty()) return std::optional<std::string>{};
  if (backend() == Backend::keyring) return keyring::get(name);
  return file_get(name);
}

Result<void> secret_delete(std::string_view name) {
  if (name.empty()) return {};
  LV_DEBUG(logger(), "Removing credential {}", name);
  if (backend() == Backend::keyring) return keyring::remove(name);
  return file_delete(name);
}

Result<std::vector<std::optional<std::string>>> secret_get_many(std::span<const std::string> names) {
  if (backend() != Backend::keyring) return file_get_many(names);
  std::vector<std::optional<std::string>> out;
  for (const auto& name : names) {
    LV_ASSIGN_OR_RETURN(auto value, secret_get(name), "");
    out.push_back(std::move(value));
  }
  return out;
}

Result<void> secret_put_many(std::span<const std::pair<std::string, std::string>> entries) {
  for (const auto& [name, value] : entries)
    if (name.empty()) return fail("A credential needs a name");
  if (backend() != Backend::keyring) return file_put_many(entries);
  for (const auto& [name, value] : entries) LV_RETURN_IF_ERROR(secret_put(name, value), "");
  return {};
}

void reset_secret_store_for_tests() {
  {
    std::lock_guard lock(g_backend_mutex);
    g_backend.reset();
  }
  forget_cache();
}

}  // namespace lumvale::platform
