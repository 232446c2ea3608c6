// The program's temporary folder: one per user, private to that user. Files put there
// (tokens, a video's extracted sound, the speech engine's scratch files) carry names
// that others can guess, so the folder must be one nobody else can read, plant files
// in or swap for a link: a folder another user made first (a world-writable one in a
// shared temp area) is refused, never used as it is.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace lumvale::platform {

// Where the private folder for `name` (the program's bundle identifier) lies; nothing
// is created or checked beyond the choice:
// - `$XDG_RUNTIME_DIR/<name>` when XDG_RUNTIME_DIR is an absolute path to a real folder
//   owned by this user with mode 0700 (the session's own runtime folder);
// - else `<temp>/<name>-<uid>`, with <temp> as temp_folder() gives it ($TMPDIR or /tmp).
std::filesystem::path private_temp_folder_path(std::string_view name);

// Makes `folder` this user's private folder: creates it with mode 0700 when missing
// (its parent must exist), then checks what stands there without following a link.
// Refused, with the reason in the error, when it is not a real folder (a symbolic link
// or a file in its place), belongs to another user, or grants group or others any
// access. An existing folder is never loosened or tightened: one that fails the check
// was made by someone else or for something else.
Result<std::filesystem::path> ensure_private_folder(const std::filesystem::path& folder);

// Both: the private folder for `name`, created when missing and checked.
Result<std::filesystem::path> private_temp_folder(std::string_view name);

}  // namespace lumvale::platform
