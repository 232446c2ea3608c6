// The rename of a vault's earlier edition folder ".lumvale" to the edition folder of
// this build, shared by the daemon's start-up and the app.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace lumvale::decisions {

enum class LegacyFolderRename { renamed, both_present, nothing_to_do };

struct LegacyFolderOutcome {
  LegacyFolderRename what = LegacyFolderRename::nothing_to_do;
  std::filesystem::path new_folder;  // set when renamed
};

// Renames `vault`/.lumvale to `vault`/`target_name` when .lumvale is a folder and the
// target does not exist (as a folder or a file). Both present: nothing changes. A
// failed rename gives the file-system error. Logs nothing.
Result<LegacyFolderOutcome> rename_legacy_config_folder(const std::filesystem::path& vault,
                                                        std::string_view target_name);

}  // namespace lumvale::decisions
