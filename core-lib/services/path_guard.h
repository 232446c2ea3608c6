// Which places an agent tool may use. Paths inside the places that belong to the
// system or that the person set up are always allowed; outside them an unattended
// session is refused everything, and an attended one the person's private home
// folders. Paths are compared in canonical form, so a link cannot lead out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumvale::services {

struct PathGuard {
  std::vector<std::string> allowed;  // as found: not normalised, may repeat
  std::optional<std::string> home;
  bool unattended = false;           // LV_UNATTENDED_SESSION set to a non-empty value
  bool windows_paths = false;        // backslashes, drive letters, no case difference
};

// Gathers the guard from the configuration, the app's folders, the environment and
// the shared folders named by the revenue maps. Never fails: a source that cannot be
// read is skipped.
PathGuard build_path_guard();

// The guard's normal form of a path: absolute only ("/"-joined segments, "." dropped,
// ".." removing the segment before); with Windows rules "\" reads as "/", a drive
// prefix stays and the result is lower-cased. None when the path is not absolute.
std::optional<std::string> normalize_guard_path(std::string_view path, bool windows_paths);

// The normal form of the path after links are followed as far as the path exists.
std::optional<std::string> canonical_guard_path(std::string_view path, bool windows_paths);

// The person's private home folders (Documents, Desktop, Downloads, OneDrive, Pictures
// under `home`) in canonical normal form; empty without a home.
std::vector<std::string> guarded_home_folders(const PathGuard& guard);

// True when `path` equals `folder` (trailing "/" removed) or lies below it; every
// path lies within "/".
bool path_within(std::string_view path, std::string_view folder);

// None when an agent tool may use `path`, else the refusal text.
std::optional<std::string> refuse_guarded_path(std::string_view path);
std::optional<std::string> refuse_guarded_path(const PathGuard& guard, std::string_view path);

}  // namespace lumvale::services
