#include "core-lib/services/config_service.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>

#include "core-lib/utils/atomic_write.h"
#include "core/edition.h"
#include "core/log.h"
#include "core/models/config/derived_values.h"
#include "core/text/unicode.h"
#include "platform/known_folders.h"
#include "platform/system_info.h"

namespace lumvale::services {
namespace fs = std::filesystem;
using config::AppConfig;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::config_service");
  return l;
}

// What the cache trusts a file by. Besides the last-write time it keeps the inode and
// size: every save replaces the file by a rename (a new inode), so a write that lands
// within one tick of a coarse clock is still noticed. The path is part of it too, so a
// process that is pointed at another configuration folder never gets the old record.
struct FileStamp {
  fs::path path;
  bool present = false;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  // Paths compared as text: the component-wise comparison of paths costs more than the
  // rest of the check.
  bool operator==(const FileStamp& o) const {
    return present == o.present && mtime_ns == o.mtime_ns && inode == o.inode && size == o.size &&
           path.native() == o.path.native();
  }
};

FileStamp stamp_of(fs::path path) {
  FileStamp s;
  s.path = std::move(path);
  struct stat st {};
  if (::stat(s.path.c_str(), &st) != 0) return s;
  s.present = true;
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.inode = st.st_ino;
  s.size = st.st_size;
  return s;
}

struct Cache {
  std::shared_mutex lock;
  // Replaced, never changed in place: readers share it without holding the lock.
  std::shared_ptr<const AppConfig> record;
  FileStamp stamp;
  // Serialises saves (and a load's write-back) from the write to the slot update, so
  // the slot never pairs one save's record with another save's file.
  std::mutex save_lock;
};

Cache& cache() {
  static Cache c;
  return c;
}

void put_in_cache(std::shared_ptr<const AppConfig> record, FileStamp stamp) {
  auto& c = cache();
  std::unique_lock w(c.lock);
  c.record = std::move(record);
  c.stamp = std::move(stamp);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;  // not valid text counts as unset
  return s;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

Result<void> create_folder(const fs::path& dir, const char* context) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !is_dir(dir)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return fail(Error::from_code(ec).add_context(context));
  return {};
}

// Brings three outdated settings up to date; true when something changed.
bool update_outdated_settings(AppConfig& c) {
  bool changed = false;
  if (c.use_local_claude && c.claude_backend == config::ClaudeBackend::anthropic) {
    c.claude_backend = config::legacy_claude_backend(true, c.claude_ollama_model);
    c.use_local_claude = false;
    LV_INFO(logger(), "Migrating legacy use_local_claude=true (model={}) → claude_backend={}", c.claude_ollama_model,
            config::claude_backend_variant_name(c.claude_backend));
    changed = true;
  }
  if (c.vlm_model == "openbmb/minicpm-o4.5" || c.vlm_model == "openbmb/minicpm-o4.5:latest") {
    LV_INFO(logger(), "Rolling back vlm_model {} → openbmb/minicpm-v4.5", c.vlm_model);
    c.vlm_model = "openbmb/minicpm-v4.5";
    changed = true;
  }
  if (c.claude_backend == config::ClaudeBackend::ollama_local &&
      !text::trim_white_space(c.claude_ollama_model).empty() && config::is_cloud_model(c.claude_ollama_model)) {
    LV_ERROR(logger(),
             "claude_backend=ollama_local paired with {}, which runs on Ollama's cloud, and no local model in the "
             "matrix is viable on this hardware ({} GB, {}) — clearing it rather than running a cloud model under "
             "the local choice. The engine check will say so.",
             c.claude_ollama_model, total_ram_gib(), "Intel");
    c.claude_ollama_model.clear();
    changed = true;
  }
  return changed;
}

}  // namespace

std::uint32_t total_ram_gib() { return static_cast<std::uint32_t>(platform::total_memory_bytes() >> 30); }

bool is_edition_folder_name(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() && path.has_parent_path() && path.string().ends_with('/'))
    name = path.parent_path().filename();
  const std::string& s = name.native();
  for (auto folder : edition_folders)
    if (s == folder) return true;
  return false;
}

Result<fs::path> config_file_path() {
  const fs::path own_folder{std::string(edition_folder(kBuildEdition))};
  if (auto dir_text = env_text("LV_CONFIG_DIR")) {
    fs::path dir(*dir_text);
    struct stat st {};
    const bool status_unreadable = ::stat(dir.c_str(), &st) != 0;
    if (status_unreadable && is_edition_folder_name(dir) && dir.has_parent_path()) {
      fs::path renamed = dir.parent_path() / own_folder;
      if (is_dir(renamed)) {
        LV_INFO(logger(), "LV_CONFIG_DIR names {}, which is gone; following the vault config directory rename to {}",
                dir.string(), renamed.string());
        dir = renamed;
      }
    }
    // The common case, an existing folder, costs the one status read above.
    if (status_unreadable || !S_ISDIR(st.st_mode))
      LV_RETURN_IF_ERROR(create_folder(dir, "Failed to create LV_CONFIG_DIR config directory"), "");
    return dir / "config.json";
  }
  auto roaming = platform::roaming_app_data_folder();
  if (!roaming) return fail("Could not determine config directory");
  const fs::path dir = *roaming / std::string(edition_display_name(kBuildEdition));
  const fs::path path = dir / "config.json";
  // The common case, an existing file (so its folder exists too), costs one status read.
  if (is_file(path)) return path;
  if (auto profile = platform::profile_folder()) {
    fs::path vault_config =
        *profile / std::string(edition_display_name(kBuildEdition)) / own_folder / "config.json";
    if (is_file(vault_config)) return vault_config;
  }
  LV_RETURN_IF_ERROR(create_folder(dir, "Failed to create config directory"), "");
  return path;
}

Result<std::shared_ptr<const AppConfig>> load_app_config_snapshot() {
  // The hot path: the folder's and the file's status, then a shared pointer copied
  // under a shared lock.
  LV_ASSIGN_OR_RETURN(fs::path config_path, config_file_path(), "");
  const FileStamp seen = stamp_of(std::move(config_path));
  {
    auto& c = cache();
    std::shared_lock r(c.lock);
    // A file gone since the last load leaves the last record in place.
    const bool same_file = seen.present ? seen == c.stamp : seen.path.native() == c.stamp.path.native();
    if (c.record && same_file) return c.record;
  }
  const fs::path& path = seen.path;

  LV_ASSIGN_OR_RETURN(fs::path read_path, config_file_path(), "");
  AppConfig record;
  if (!stamp_of(read_path).present) {
    const char* lv_dir = std::getenv("LV_CONFIG_DIR");
    const fs::path folder = read_path.parent_path();
    record = config::default_app_config();
    if (lv_dir && is_edition_folder_name(folder) && folder.has_parent_path()) {
      std::string root = text::path_text(folder.parent_path());
      LV_INFO(logger(), "Config file not found; deriving vault root from LV_CONFIG_DIR: {}", root);
      record.lumvale_path = root;
    } else {
      LV_INFO(logger(), "Config file not found, using defaults");
    }
  } else {
    std::ifstream in(read_path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return fail(Error::from_errno(errno).add_context("Failed to read config file"));
    if (!text::is_valid_utf8(bytes))
      return fail(Error("stream did not contain valid UTF-8").add_context("Failed to read config file"));
    config::AppConfigReadInfo info;
    LV_ASSIGN_OR_RETURN(record, config::parse_app_config(bytes, &info), "Failed to parse config file");
    // A generated install id must stay the same from now on, and credentials found in
    // the clear go into the secret store right away: both count as updated settings.
    bool changed = update_outdated_settings(record) | info.install_id_generated | info.clear_secrets;
    if (changed) {
      std::lock_guard save(cache().save_lock);
      if (auto written = write_config_file(record); !written)
        LV_WARN(logger(), "Failed to persist config migration: {}", written.error().display());
    }
    LV_DEBUG(logger(), "Loaded config from {}", read_path.string());
  }
  // The stamp read before any write-back: after a write-back the next load reads the
  // file once more and finds nothing left to update.
  auto snapshot = std::make_shared<const AppConfig>(std::move(record));
  put_in_cache(snapshot, seen.present ? seen : FileStamp{path});
  return snapshot;
}

Result<AppConfig> load_app_config() {
  LV_ASSIGN_OR_RETURN(std::shared_ptr<const AppConfig> snapshot, load_app_config_snapshot(), "");
  return *snapshot;
}

Result<void> write_config_file(const AppConfig& record) {
  LV_ASSIGN_OR_RETURN(fs::path path, config_file_path(), "");
  LV_ASSIGN_OR_RETURN(std::string bytes, config::write_app_config_json(record), "Failed to serialize config");
  // Replaced whole: the app and the tool server read this file while the daemon runs,
  // and a crash mid-write must never leave a truncated configuration behind.
  LV_RETURN_IF_ERROR(utils::atomic_write(path, bytes), "Failed to write config file");
  LV_INFO(logger(), "Config saved to {}", path.string());
  return {};
}

std::optional<std::string> stored_active_identity_id() {
  auto config = load_app_config_snapshot();
  if (!config) return std::nullopt;
  return (*config)->active_identity_id;
}

Result<void> save_app_config(const AppConfig& record) {
  std::lock_guard save(cache().save_lock);
  LV_RETURN_IF_ERROR(write_config_file(record), "");
  LV_ASSIGN_OR_RETURN(fs::path path, config_file_path(), "");
  put_in_cache(std::make_shared<const AppConfig>(record), stamp_of(std::move(path)));
  return {};
}

void clear_config_cache() {
  auto& c = cache();
  std::unique_lock w(c.lock);
  c.record.reset();
  c.stamp = {};
}

bool agent_cli_wanted(std::string_view name) {
  auto loaded = load_app_config_snapshot();
  bool codex = loaded && (*loaded)->agent_harness == config::AgentHarnessKind::codex;
  if (name == "codex") return codex;
  if (name == "claude") return !codex;
  return true;
}

}  // namespace lumvale::services
