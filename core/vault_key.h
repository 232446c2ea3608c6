// The per-vault state folder's name. The daemon, the app and every client compute it
// the same way, so this lives in core where all of them can reach it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumvale {

// Whether backslashes and drive colons also separate (the Windows rule).
enum class PathRule { posix, windows };

// Makes a path text into one folder name: trailing "/" removed, every "/" made "_";
// with the Windows rule also trailing "\" removed, every "\" and ":" made "_".
// Nothing else changes; a text made only of separators gives the empty name.
std::string vault_folder_key(std::string_view path, PathRule rule);

// base / "vaults" / vault_folder_key(vault root, Windows rule).
std::filesystem::path vault_state_folder(const std::filesystem::path& cache_base, std::string_view vault_root);

}  // namespace lumvale
