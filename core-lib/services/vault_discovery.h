// Which files of the vault the registry index covers. Item notes lie in folders named
// "photos", "voice" and "media" somewhere in the registry folder's first six levels
// (below an identity, a cloud source or a device partition); time logs and activity
// trails are `data.json` files in the notes folder's "parsed-time-logs". Entity notes,
// question cards and anything else outside those folders are not item notes.
//
// Every list keeps the order of a depth-first walk in the order the operating system
// enumerates each folder; nothing is sorted. Names compare byte for byte (a folder
// named Photos is no match). Links to folders count as folders in the folder search
// and the note listing; the time-log walk does not follow them.
//
// Plain blocking walks without state or cache: any thread may call them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumvale::services {

// What a walk met and did not take. A vault is also written by sync tools and other
// programs, so one odd entry must never hide the notes beside it: the walk skips the
// entry, goes on, and reports it here so the caller can count and name it.
struct SkippedEntry {
  std::filesystem::path path;
  std::string reason;
};
struct WalkReport {
  // Entries not taken: links that dangle, loop or lead outside the vault, special
  // files with a note's name, entries whose type can't be read.
  std::vector<SkippedEntry> skipped;
  // Folders whose listing failed, whole or part way. Notes may still lie in them, so
  // whoever drops index rows of missing notes must spare the rows below these.
  std::vector<std::filesystem::path> unlisted_folders;
};

// The folders notes may really lie in (canonical paths). A link whose target lies
// elsewhere is not followed. No roots: every place is allowed.
struct VaultBounds {
  std::vector<std::filesystem::path> roots;
  // The registry folder and the vault around it (its parent), as far as they resolve.
  static VaultBounds of_registry(const std::filesystem::path& registry_folder);
  bool contains(const std::filesystem::path& real_path) const;
  // Whether a listed entry may be taken: a plain entry always (the listing already
  // lies inside), a link only when its target really lies within the roots.
  bool admits(const std::filesystem::directory_entry& entry) const;
};

// Appends to `out` the folders named `name` below `folder`, at most six levels down
// (callers pass depth 0; the root itself is never compared). A match is not searched
// further; a folder named "_unmapped" is neither reported nor searched. Entries that
// cannot be read are skipped; a folder that cannot be listed is skipped and, with
// `report`, named in it. Never fails.
void find_named_folders(const std::filesystem::path& folder, std::string_view name,
                        std::vector<std::filesystem::path>& out, unsigned depth, WalkReport* report = nullptr);

// The "photos", "voice" and "media" folders below the root; empty when the root
// cannot be reached or is not a folder.
std::vector<std::filesystem::path> find_photos_folders(const std::filesystem::path& root,
                                                       WalkReport* report = nullptr);
std::vector<std::filesystem::path> find_voice_folders(const std::filesystem::path& root, WalkReport* report = nullptr);
std::vector<std::filesystem::path> find_media_folders(const std::filesystem::path& root, WalkReport* report = nullptr);

// Whether a file name is a note's: its extension (after the last '.', which must not
// be the name's first character) is exactly "md". ".draft.md" is one, ".md" is not.
bool is_note_file_name(std::string_view file_name);

// Every note below `folder`, any depth, sub-folders walked where they are met. A
// missing folder gives an empty list. Entries that are not notes one can read as a
// file (dangling or looping links, FIFOs, devices, sockets; links outside `bounds`)
// are skipped and reported; a folder that can't be listed adds what it gave before
// the failure and is reported; the rest of the walk goes on. A link that leads back
// to a folder the walk is already inside is not followed again (and not reported).
std::vector<std::filesystem::path> collect_markdown_files(const std::filesystem::path& folder,
                                                          WalkReport* report = nullptr,
                                                          const VaultBounds* bounds = nullptr);

// The candidate notes of a full rebuild: the photo-and-media list (the notes of every
// "photos" folder in the order found, then of every "media" folder) and the voice list.
// A folder that cannot be reached adds nothing; a note below two found folders is
// listed twice. With `bounds`, notes that really lie outside them are left out.
struct RebuildNoteLists {
  std::vector<std::filesystem::path> photos_folders;
  std::vector<std::filesystem::path> voice_folders;
  std::vector<std::filesystem::path> media_folders;
  std::vector<std::filesystem::path> photo_and_media_notes;
  std::vector<std::filesystem::path> voice_notes;
  WalkReport report;
};
RebuildNoteLists collect_rebuild_note_lists(const std::filesystem::path& registry_folder,
                                            const VaultBounds* bounds = nullptr);

// Appends the notes of each folder in turn (collect_markdown_files of each).
void append_notes_of_folders(const std::vector<std::filesystem::path>& folders,
                             std::vector<std::filesystem::path>& out, WalkReport* report = nullptr,
                             const VaultBounds* bounds = nullptr);

// The data files below the parsed time-logs folder: regular files (or links to one
// within `bounds`) named exactly "data.json". Links to folders are not followed; a
// folder named exactly "data" is skipped with everything below it; unreadable entries
// and a missing root are skipped without a message.
std::vector<std::filesystem::path> find_time_log_data_files(const std::filesystem::path& parsed_time_logs,
                                                            const VaultBounds* bounds = nullptr);

}  // namespace lumvale::services
