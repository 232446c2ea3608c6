// The eight editions one code base serves, their per-edition names, and how a
// folder's edition is told from the marker folders it holds.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace lumvale {

enum class Edition : std::uint8_t { lumvale = 0, scribbet, penroy, tandry, brassleaf, orbatch, sundrel, corvatch };

inline constexpr std::array<Edition, 8> kAllEditions = {
    Edition::lumvale, Edition::scribbet, Edition::penroy,  Edition::tandry,
    Edition::brassleaf, Edition::orbatch, Edition::sundrel, Edition::corvatch};

// The edition this program is built for (a CMake option).
inline constexpr Edition kBuildEdition = static_cast<Edition>(LV_BUILD_EDITION_INDEX);

inline constexpr std::array<std::string_view, 8> edition_keys = {
    "lumvale", "scribbet", "penroy", "tandry", "brassleaf", "orbatch", "sundrel", "corvatch"};
inline constexpr std::array<std::string_view, 8> edition_display_names = {
    "Lumvale", "Scribbet", "Penroy", "Tandry", "Brassleaf", "Orbatch", "Sundrel", "Corvatch"};
// The folder inside a vault that marks it as the edition's and holds its config.json.
// Kept as its own table: code never derives it from the key.
inline constexpr std::array<std::string_view, 8> edition_folders = {
    ".lumvale", ".scribbet", ".penroy", ".tandry", ".brassleaf", ".orbatch", ".sundrel", ".corvatch"};
inline constexpr std::array<std::string_view, 8> edition_studios_folders = {
    "Notes/lumvale/studios", "Notes/studios", "Notes/studios", "Notes/studios",
    "Notes/studios",         "Notes/orbatch/studios", "Notes/orbatch/studios", "Notes/studios"};

constexpr std::size_t index_of(Edition e) { return static_cast<std::size_t>(e); }
constexpr std::string_view edition_key(Edition e) { return edition_keys[index_of(e)]; }
constexpr std::string_view edition_display_name(Edition e) { return edition_display_names[index_of(e)]; }
constexpr std::string_view edition_folder(Edition e) { return edition_folders[index_of(e)]; }
constexpr std::string_view studios_folder(Edition e) { return edition_studios_folders[index_of(e)]; }

// The studios folder of an edition when it is its own (not the shared "Notes/studios").
constexpr std::optional<std::string_view> edition_specific_studios_folder(Edition e) {
  if (studios_folder(e) == "Notes/studios") return std::nullopt;
  return studios_folder(e);
}

std::optional<Edition> edition_from_key(std::string_view key);

// The per-edition work-stream folder inside the vault: "Notes/<key>/workstreams".
std::string workstreams_folder(Edition e);

// The edition folder to use inside `folder`: the own one when it is a folder, else the
// first edition folder present in table order, else the own one. Never fails.
std::filesystem::path find_edition_marker_path(const std::filesystem::path& folder,
                                               Edition own = kBuildEdition);

// The other edition whose app runs the work in `folder`, or none (the folder holds
// the own edition folder, or no other edition folder; ".lumvale" is never tested).
std::optional<Edition> edition_from_marker_folder(const std::filesystem::path& folder,
                                                  Edition own = kBuildEdition);

// The edition a vault belongs to: studios folders first, then the marker folders.
// Always an edition; the own edition when nothing tells.
Edition detect_vault_edition(const std::filesystem::path& vault, Edition own = kBuildEdition);

}  // namespace lumvale
