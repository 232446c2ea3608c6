// Voice memos as timeline items read straight from their note files, for the photo
// server's timeline scan, which lists the vault without the registry index. The item
// carries what the registry would give plus the fields only the note knows (review,
// intent, language), and whether the recording's audio can still be found.
//
// Both calls block on file reads; any thread may call them.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core-lib/services/registry_lookups.h"

namespace lumvale::services {

// The timeline item of one voice-memo note, or none when the note cannot be read as
// UTF-8 or its front matter cannot be parsed (a note without front matter included).
// A transcript that stands only in the body is not taken: the scan shows what the
// front matter says. `voice_memos_folder` is where the system keeps its Voice Memos
// recordings; without it, such a recording counts as accessible.
std::optional<TimelineItem> voice_memo_timeline_item(
    const std::filesystem::path& note, const std::optional<std::filesystem::path>& voice_memos_folder);

// Every note of every "voice" folder below `root`, converted in parallel; notes that
// cannot be converted and folders that cannot be listed are left out. The items keep
// the order of the note listing.
std::vector<TimelineItem> get_voice_items(const std::filesystem::path& root);

}  // namespace lumvale::services
