#include "core-lib/services/path_guard.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core-lib/services/config_service.h"
#include "core-lib/utils/asset_note.h"
#include "core-lib/utils/paths.h"
#include "core/text/unicode.h"
#include "decisions/map_shared_folders.h"
#include "platform/known_folders.h"

namespace lumvale::services {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrivateHomeFolders[] = {"Documents", "Desktop", "Downloads", "OneDrive", "Pictures"};

bool counts(std::string_view s) { return !text::trim_white_space(s).empty(); }

void add_if_counts(std::vector<std::string>& allowed, std::string_view s) {
  if (counts(s)) allowed.emplace_back(s);
}

std::string strip_trailing_slash(std::string_view s) {
  std::string out(s);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The shared folders the revenue maps name, as written, less every candidate that
// would open the person's private folders or widen the guard to the whole home folder
// or the file system: agents write these notes themselves, so they must not be able
// to grant themselves the disk.
void add_map_shared_folders(PathGuard& guard, const std::optional<std::string>& home,
                            const config::AppConfig& cfg) {
  PathGuard probe;
  probe.home = home;
  probe.windows_paths = guard.windows_paths;
  const std::vector<std::string> privates = guarded_home_folders(probe);
  std::optional<std::string> home_norm;
  if (home) home_norm = canonical_guard_path(*home, guard.windows_paths);

  const fs::path maps = fs::path(cfg.lumvale_path) / "Notes" / "orbatch" / "maps";
  std::error_code ec;
  fs::directory_iterator it(maps, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto read = utils::read_note_text(it->path() / "map.md");
    if (!read || !text::is_valid_utf8(read->text)) continue;
    const std::string& text_bytes = read->text;
    for (std::string candidate : decisions::map_shared_folders(text_bytes)) {
      if (candidate.starts_with('~')) {
        if (!home) continue;
        candidate = *home + candidate.substr(1);
      }
      auto norm = canonical_guard_path(candidate, guard.windows_paths);
      if (!norm) continue;  // relative
      bool drop = false;
      for (const auto& g : privates) {
        std::string gs = strip_trailing_slash(g);
        if (path_within(*norm, gs) || path_within(gs, strip_trailing_slash(*norm))) drop = true;
      }
      if (*norm == "/" || (home_norm && path_within(*home_norm, *norm))) drop = true;
      if (!drop) guard.allowed.push_back(candidate);
    }
  }
}

}  // namespace

std::optional<std::string> normalize_guard_path(std::string_view path, bool windows_paths) {
  std::string p(path);
  std::string prefix;
  if (windows_paths) {
    for (char& c : p)
      if (c == '\\') c = '/';
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
      prefix = p.substr(0, 2);
      p = p.substr(2);
    }
  }
  if (p.empty() || p.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = prefix;
  if (parts.empty()) out += "/";
  for (auto seg : parts) {
    out += "/";
    out += seg;
  }
  if (windows_paths) out = text::to_lower_full(out);
  return out;
}

std::optional<std::string> canonical_guard_path(std::string_view path, bool windows_paths) {
  auto norm = normalize_guard_path(path, windows_paths);
  if (!norm || windows_paths) return norm;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(*norm), ec);
  if (ec) return norm;
  return normalize_guard_path(resolved.string(), windows_paths);
}

bool path_within(std::string_view path, std::string_view folder) {
  std::string f = strip_trailing_slash(folder);
  if (f == "/") return true;
  if (path == f) return true;
  return path.size() > f.size() && path.starts_with(f) && path[f.size()] == '/';
}

std::vector<std::string> guarded_home_folders(const PathGuard& guard) {
  std::vector<std::string> out;
  if (!guard.home) return out;
  for (auto name : kPrivateHomeFolders) {
    auto norm = canonical_guard_path(*guard.home + "/" + std::string(name), guard.windows_paths);
    if (!norm) return {};
    out.push_back(*norm);
  }
  return out;
}

PathGuard build_path_guard() {
  PathGuard guard;
  guard.windows_paths = false;  // Linux paths: one separator, case matters
  if (auto cfg = load_app_config()) {
    add_if_counts(guard.allowed, cfg->lumvale_path);
    for (const auto* o : {&cfg->notes_path_override, &cfg->registry_path_override, &cfg->media_path_override})
      if (*o) add_if_counts(guard.allowed, **o);
    add_if_counts(guard.allowed, cfg->journal_path);
    for (const auto& device : cfg->device_sources)
      for (const auto& partition : device.partitions)
        if (partition.mount_point) add_if_counts(guard.allowed, *partition.mount_point);
  }
  add_if_counts(guard.allowed, text::path_text(utils::logs_folder()));
  add_if_counts(guard.allowed, text::path_text(utils::app_cache_dir()));
  add_if_counts(guard.allowed, text::path_text(utils::vault_cache_dir()));
  add_if_counts(guard.allowed, text::path_text(utils::agent_cwd_dir()));
  add_if_counts(guard.allowed, text::path_text(platform::temp_folder()));
  if (auto path = config_file_path(); path && path->has_parent_path())
    add_if_counts(guard.allowed, text::path_text(path->parent_path()));

  const std::optional<std::string> home = utils::home_dir_string();
  if (auto cfg = load_app_config()) add_map_shared_folders(guard, home, *cfg);

  guard.home = home;
  const char* unattended = std::getenv("LV_UNATTENDED_SESSION");
  guard.unattended = unattended && *unattended;
  return guard;
}

std::optional<std::string> refuse_guarded_path(const PathGuard& guard, std::string_view path) {
  const std::string shown = text::lossy_utf8(path);
  auto norm = canonical_guard_path(shown, guard.windows_paths);
  if (!norm) return fmt::format("\nRefused: `{}` is not an absolute path. Give the full path, inside the vault.", shown);
  for (const auto& place : guard.allowed) {
    auto allowed = canonical_guard_path(place, guard.windows_paths);
    if (allowed && path_within(*norm, *allowed)) return std::nullopt;
  }
  if (guard.unattended)
    return fmt::format(
        "\nRefused: `{}` is outside the vault, and this session runs with nobody watching, so it may only look at "
        "the vault, the app's own log and support folders, and the sources the person set up. Touching other "
        "folders can make the computer ask the person for permission over something they did not start. Carry on "
        "without it, and say in your report what you could not check.",
        shown);
  const auto privates = guarded_home_folders(guard);
  for (const auto& g : privates)
    if (path_within(*norm, g))
      return fmt::format(
          "\nRefused: `{}` is one of the person's private folders (Documents, Desktop, Downloads, iCloud Drive, "
          "Photos, Mail, Messages and the like). The app does not look there unless the person set it up as a "
          "source. Ask them to add it as a source if they want it read.",
          shown);
  for (const auto& g : privates)
    if (path_within(g, *norm))
      return fmt::format(
          "\nRefused: `{}` contains the person's private folders (Documents, Desktop, Downloads and the like), and "
          "walking it would open them. Name a more specific folder that is not one of those.",
          shown);
  return std::nullopt;
}

std::optional<std::string> refuse_guarded_path(std::string_view path) {
  return refuse_guarded_path(build_path_guard(), path);
}

}  // namespace lumvale::services
