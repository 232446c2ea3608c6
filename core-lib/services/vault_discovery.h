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
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumvale::services {

// Appends to `out` the folders named `name` below `folder`, at most six levels down
// (callers pass depth 0; the root itself is never compared). A match is not searched
// further; a folder named "_unmapped" is neither reported nor searched. Folders and
// entries that cannot be read are skipped silently. Never fails.
void find_named_folders(const std::filesystem::path& folder, std::string_view name,
                        std::vector<std::filesystem::path>& out, unsigned depth);

// The "photos", "voice" and "media" folders below the root; empty when the root
// cannot be reached or is not a folder.
std::vector<std::filesystem::path> find_photos_folders(const std::filesystem::path& root);
std::vector<std::filesystem::path> find_voice_folders(const std::filesystem::path& root);
std::vector<std::filesystem::path> find_media_folders(const std::filesystem::path& root);

// Whether a file name is a note's: its extension (after the last '.', which must not
// be the name's first character) is exactly "md". ".draft.md" is one, ".md" is not.
bool is_note_file_name(std::string_view file_name);

// Every note below `folder`, any depth, sub-folders walked where they are met. A
// folder whose metadata cannot be read gives an empty list; any error while reading
// a folder or an entry fails the whole listing (no partial list). A link that leads
// back to a folder the walk is already inside is not followed again.
Result<std::vector<std::filesystem::path>> collect_markdown_files(const std::filesystem::path& folder);

// The candidate notes of a full rebuild: the photo-and-media list (the notes of every
// "photos" folder in the order found, then of every "media" folder) and the voice list.
// A folder that cannot be reached or listed is skipped; a note below two found folders
// is listed twice.
struct RebuildNoteLists {
  std::vector<std::filesystem::path> photos_folders;
  std::vector<std::filesystem::path> voice_folders;
  std::vector<std::filesystem::path> media_folders;
  std::vector<std::filesystem::path> photo_and_media_notes;
  std::vector<std::filesystem::path> voice_notes;
};
RebuildNoteLists collect_rebuild_note_lists(const std::filesystem::path& registry_folder);

// Appends the notes of each folder in turn, skipping folders that cannot be reached
// or listed (the catch-up and the rebuild treat such a folder as having no notes).
void append_notes_of_folders(const std::vector<std::filesystem::path>& folders,
                             std::vector<std::filesystem::path>& out);

// The data files below the parsed time-logs folder: regular files (or links to one)
// named exactly "data.json". Links to folders are not followed; a folder named
// exactly "data" is skipped with everything below it; unreadable entries and a
// missing root are skipped without a message.
std::vector<std::filesystem::path> find_time_log_data_files(const std::filesystem::path& parsed_time_logs);

}  // namespace lumvale::services
