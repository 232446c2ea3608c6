// Where this user's files go on Linux: the home folder and the XDG base folders.
// Every function only computes a path; nothing is created.
#pragma once

#include <filesystem>
#include <optional>

namespace lumvale::platform {

// $HOME when set and non-empty, else the home folder of the current user's passwd
// entry; none when neither gives one.
std::optional<std::filesystem::path> profile_folder();

// The XDG base folders. Each variable counts only when it is set, non-empty and an
// absolute path (a relative one is ignored, as the XDG rules ask); otherwise the
// folder below the profile folder. None when there is no profile folder either.
std::optional<std::filesystem::path> roaming_app_data_folder();  // $XDG_CONFIG_HOME, ~/.config
std::optional<std::filesystem::path> local_app_data_folder();    // $XDG_DATA_HOME, ~/.local/share
std::optional<std::filesystem::path> cache_folder();             // $XDG_CACHE_HOME, ~/.cache
std::optional<std::filesystem::path> state_folder();             // $XDG_STATE_HOME, ~/.local/state

// $TMPDIR when set and non-empty, else /tmp.
std::filesystem::path temp_folder();

// The running program's file (/proc/self/exe resolved); none when it can't be read.
std::optional<std::filesystem::path> current_executable();

}  // namespace lumvale::platform
