#include "decisions/config_folder.h"

#include <system_error>

namespace lumvale::decisions {
namespace fs = std::filesystem;

Result<LegacyFolderOutcome> rename_legacy_config_folder(const fs::path& vault, std::string_view target_name) {
  const fs::path legacy = vault / ".lumvale";
  std::error_code ec;
  if (!fs::is_directory(legacy, ec) || target_name == ".lumvale") return LegacyFolderOutcome{};
  const fs::path target = vault / target_name;
  if (fs::exists(fs::symlink_status(target, ec))) return LegacyFolderOutcome{LegacyFolderRename::both_present, {}};
  fs::rename(legacy, target, ec);
  if (ec) return fail(Error::from_code(ec));
  return LegacyFolderOutcome{LegacyFolderRename::renamed, target};
}

}  // namespace lumvale::decisions
