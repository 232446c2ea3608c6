#include "core-lib/utils/paths.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core-lib/services/config_service.h"
#include "core/edition.h"
#include "core/json/reader.h"
#include "core/log.h"
#include "core/models/config/derived_values.h"
#include "core/text/time_text.h"
#include "core/text/unicode.h"
#include "core/vault_key.h"
#include "decisions/config_folder.h"
#include "platform/known_folders.h"
#include "platform/private_temp.h"
#include "platform/system_info.h"

namespace lumvale::utils {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::utils::paths");
  return l;
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return std::string(fallback);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Creates the state folder `folder` and any missing folders above it, each 0700, and
// tightens the folders of ours from `app_root` down to `folder` when they let others in
// (an older version made them 0755). The state holds the index, whose transcripts are
// nobody else's business. A failure is logged; the caller's next step reports it.
void make_state_folder(const fs::path& folder, const fs::path& app_root) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      LV_WARN(logger(), "could not create the state folder {}: {}", it->string(), std::strerror(errno));
      return;
    }
  }
  // The folders to tighten: from app_root down to the state folder when it lies below
  // app_root, else the state folder alone.
  std::vector<fs::path> ours{folder};
  const fs::path below = folder.lexically_normal().lexically_relative(app_root.lexically_normal());
  if (!below.empty() && *below.begin() != "..") {
    ours = {app_root};
    for (const auto& part : below)
      if (part != ".") ours.push_back(ours.back() / part);
  }
  for (const auto& at : ours) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) == 0)
      continue;
    if (::chmod(at.c_str(), st.st_mode & 07700) != 0)
      LV_WARN(logger(), "could not make the state folder {} private: {}", at.string(), std::strerror(errno));
  }
}

// Identity folders are joined with the platform's separator.
constexpr char kSeparator = '/';

}  // namespace

const std::string& app_display_name() {
  static const std::string name = env_or("LUMVALE_APP_NAME", edition_display_name(kBuildEdition));
  return name;
}

const std::string& app_bundle_id() {
  static const std::string id =
      env_or("LUMVALE_BUNDLE_ID", fmt::format("org.pelmora.{}", edition_key(kBuildEdition)));
  return id;
}

std::string device_name_from_host(const std::optional<std::string>& host) {
  std::string_view name = host ? std::string_view(*host) : std::string_view{};
  if (name.ends_with(".local")) name.remove_suffix(6);
  return text::device_slug(name);
}

const std::string& device_name() {
  static const std::string name = device_name_from_host(platform::host_name());
  return name;
}

std::optional<std::string> home_dir_string() {
  if (auto profile = platform::profile_folder()) {
    std::string s = text::path_text(*profile);
    if (!s.empty()) return s;
  }
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  return std::nullopt;
}

fs::path app_cache_dir() { return platform::cache_folder().value_or(fs::path()) / app_display_name(); }

fs::path logs_folder() { return platform::state_folder().value_or(fs::path()) / app_display_name() / "Logs"; }

fs::path vault_cache_dir() {
  const fs::path base = app_cache_dir();
  std::optional<fs::path> root;
  if (auto cfg = services::load_app_config(); cfg && !cfg->lumvale_path.empty()) {
    fs::path registry = config::registry_folder(*cfg);
    if (registry.has_parent_path()) root = registry.parent_path();
  }
  if (root) {
    fs::path folder = vault_state_folder(base, text::path_text(*root));
    make_state_folder(folder, base);
    return folder;
  }
  const char* lv_dir = std::getenv("LV_CONFIG_DIR");
  if (!lv_dir) {
    make_state_folder(base, base);
    return base;
  }
  LV_WARN(logger(),
          "vault root unresolved for LV_CONFIG_DIR={}; keying the cache                  on the config directory "
          "rather than sharing the primary's",
          lv_dir);
  fs::path folder = vault_state_folder(base, text::lossy_utf8(lv_dir));
  make_state_folder(folder, base);
  return folder;
}

fs::path app_temp_folder_path() { return platform::private_temp_folder_path(app_bundle_id()); }

Result<fs::path> app_temp_folder() { return platform::private_temp_folder(app_bundle_id()); }

fs::path agent_cwd_dir() {
  fs::path folder = vault_cache_dir() / "agent-cwd";
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder;
}

std::optional<std::string> current_identity_id() {
  auto cfg = services::load_app_config();
  if (!cfg) return std::nullopt;
  return cfg->active_identity_id;
}

std::optional<std::string> get_current_identity_folder(const config::AppConfig& cfg, std::string_view device,
                                                       char separator) {
  const config::Identity* identity = config::active_identity(cfg);
  if (!identity) {
    LV_ERROR(logger(), "get_current_identity_folder: no active identity configured — run migration first");
    return std::nullopt;
  }
  for (const auto& source : cfg.cloud_sources) {
    if (source.identity_id == identity->id && source.provider == "icloud")
      return text::path_text(config::cloud_source_folder(source));
  }
  std::string folder = fmt::format("{}{}local{}{}", identity->id, separator, separator, device);
  LV_DEBUG(logger(), "get_current_identity_folder: identity '{}' has no iCloud source — using {}", identity->id,
           folder);
  return folder;
}

std::optional<std::string> current_identity_folder() {
  auto cfg = services::load_app_config();
  if (!cfg) return std::nullopt;
  return get_current_identity_folder(*cfg, device_name(), kSeparator);
}

std::vector<fs::path> identity_media_dirs(const fs::path& base) {
  auto folder = current_identity_folder();
  if (!folder) {
    LV_WARN(logger(), "No current identity set, cannot determine media directories for processing");
    return {};
  }
  fs::path media = base / *folder / "media";
  if (is_dir(media)) return {media};
  return {};
}

std::vector<fs::path> identity_voice_dirs(const fs::path& base) {
  auto folder = current_identity_folder();
  if (!folder) {
    LV_WARN(logger(), "No current identity set, cannot determine voice directories for processing");
    return {};
  }
  std::vector<fs::path> out;
  fs::path own = base / *folder / "voice";
  if (is_dir(own)) out.push_back(own);
  std::string_view first = *folder;
  if (auto cut = first.find_first_of("/\\"); cut != std::string_view::npos) first = first.substr(0, cut);
  fs::path local = base / std::string(first) / "local" / device_name() / "voice";
  if (is_dir(local) && (out.empty() || out.front() != local)) out.push_back(local);
  return out;
}

namespace {

// The UTC calendar date of a note's date text; today's when it cannot be read.
text::UtcDate date_folders_of(std::string_view date_text) {
  if (auto parsed = text::parse_rfc3339(date_text))
    return text::utc_date(std::chrono::time_point_cast<std::chrono::system_clock::duration>(parsed->utc));
  LV_WARN(logger(), "Failed to parse date '{}', using current date", date_text);
  return text::utc_date(std::chrono::system_clock::now());
}

fs::path dated(fs::path base, std::string_view date_text, std::string_view stem) {
  text::UtcDate d = date_folders_of(date_text);
  return base / fmt::format("{:04}", d.year) / fmt::format("{:02}", d.month) / fmt::format("{:02}", d.day) /
         (std::string(stem) + ".md");
}

}  // namespace

fs::path dated_voice_file_path(const fs::path& base, std::string_view date_text, std::string_view stem) {
  return dated(base / "voice", date_text, stem);
}

fs::path dated_media_path(const fs::path& base, std::string_view identity_folder, std::string_view date_text,
                          std::string_view stem) {
  return dated(base / std::string(identity_folder) / "voice", date_text, stem);
}

fs::path dated_identity_media_path(const fs::path& base, std::string_view identity_folder,
                                   std::string_view date_text, std::string_view stem) {
  return dated(base / std::string(identity_folder) / "media", date_text, stem);
}

bool path_has_date_folders(std::string_view path_text, std::optional<std::int64_t> unix_seconds) {
  if (!unix_seconds) return false;
  auto d = text::utc_date_of_unix_seconds(*unix_seconds);
  if (!d) return false;
  std::string needle = fmt::format("/{:04}/{:02}/{:02}/", d->year, d->month, d->day);
  return path_text.find(needle) != std::string_view::npos;
}

Result<std::optional<fs::path>> migrate_vault_config_folder(const fs::path& vault) {
  const std::string_view own = edition_folder(kBuildEdition);
  LV_ASSIGN_OR_RETURN(auto outcome, decisions::rename_legacy_config_folder(vault, own), "");
  switch (outcome.what) {
    case decisions::LegacyFolderRename::renamed:
      LV_INFO(logger(), "Migrated vault config directory {}: {} -> {}", vault.string(), ".lumvale", own);
      return std::optional<fs::path>(outcome.new_folder);
    case decisions::LegacyFolderRename::both_present:
      LV_WARN(logger(),
              "vault {} has BOTH {} and {} — leaving both alone. Merging them would discard one of two frozen "
              "CloudKit zone scopes, which re-uploads a vault and shows it twice on the phone.",
              vault.string(), ".lumvale", own);
      return std::optional<fs::path>();
    case decisions::LegacyFolderRename::nothing_to_do:
      break;
  }
  return std::optional<fs::path>();
}

void run_vault_config_folder_migration(const fs::path& vault) {
  if (vault.empty() || !is_dir(vault)) return;
  if (auto r = migrate_vault_config_folder(vault); !r) {
    LV_WARN(logger(), "could not rename {}/{} to {}: {} — continuing on the legacy name, which still resolves",
            vault.string(), ".lumvale", edition_folder(kBuildEdition), r.error().display());
  }
}

std::optional<fs::path> executable_name_candidates(const fs::path& folder, std::string_view tool) {
  static constexpr std::string_view kExtensions[] = {"exe", "cmd", "bat", "ps1"};
  std::vector<std::string> names;
  auto add_with_extensions = [&](std::string_view name) {
    names.emplace_back(name);
    for (auto ext : kExtensions) names.push_back(fmt::format("{}.{}", name, ext));
  };
  if (tool == "tmux") add_with_extensions("termwick");
  add_with_extensions(tool);
  for (const auto& name : names) {
    fs::path candidate = folder / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_executable_beside_daemon(std::string_view tool) {
  auto exe = platform::current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return executable_name_candidates(exe->parent_path(), tool);
}

namespace {

fs::path photokit_folder() {
  fs::path local = platform::local_app_data_folder().value_or(fs::path("/tmp"));
  return local / app_bundle_id() / "photokit";
}

}  // namespace

fs::path geocode_cache_path() { return photokit_folder() / "geocode-cache.json"; }
fs::path uuid_cache_path() { return photokit_folder() / "uuid-cache.json"; }

Result<PhotoKitUuidCache> parse_uuid_cache(std::string_view text_in) {
  LV_ASSIGN_OR_RETURN(auto doc, json::Document::parse(text_in), "");
  json::Reader r(doc);
  static constexpr json::FieldSpec kFields[] = {json::required("updated_at"), json::required("uuids")};
  PhotoKitUuidCache cache;
  LV_RETURN_IF_ERROR(r.read_record(
                         doc.root(), "struct PhotoKitUuidCache", kFields,
                         [&](std::size_t i, const json::Node& v) -> Result<void> {
                           if (i == 0) {
                             LV_ASSIGN_OR_RETURN(cache.updated_at, r.read_string(v), "");
                           } else {
                             LV_ASSIGN_OR_RETURN(auto list, r.read_string_list(v), "");
                             cache.uuids.insert(list.begin(), list.end());
                           }
                           return {};
                         },
                         [](std::size_t) {}),
                     "");
  return cache;
}

Result<PhotoKitUuidCache> load_uuid_cache() {
  std::ifstream in(uuid_cache_path(), std::ios::binary);
  if (!in) return fail(Error::from_errno(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_uuid_cache(bytes);
}

std::optional<bool> uuid_cache_contains(const PhotoKitUuidCache& cache, const std::optional<std::string>& local_id,
                                        const std::optional<std::string>& cloud_id) {
  const std::optional<std::string>& id = local_id ? local_id : cloud_id;
  if (!id) return std::nullopt;
  if (cache.uuids.empty()) return false;
  std::string_view part = *id;
  if (auto slash = part.find('/'); slash != std::string_view::npos) part = part.substr(0, slash);
  return cache.uuids.contains(std::string(part));
}

bool question_note_in_scope(const fs::path& note, const std::optional<std::set<std::string>>& names) {
  fs::path folder = note.parent_path();
  if (folder.filename() != "questions" || !folder.has_parent_path()) return true;
  fs::path above = folder.parent_path().filename();
  if (above.empty()) return true;
  if (!names) return true;
  return names->contains(text::path_text(above));
}

Result<std::vector<fs::path>> list_markdown_files(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return std::vector<fs::path>{};
  std::vector<fs::path> out;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return std::vector<fs::path>{};
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(Error::from_code(ec));
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && it->path().extension() == ".md") out.push_back(it->path());
  }
  if (ec) return fail(Error::from_code(ec));
  return out;
}

Result<std::vector<fs::path>> list_markdown_files_async(const fs::path& folder) { return list_markdown_files(folder); }

}  // namespace lumvale::utils
