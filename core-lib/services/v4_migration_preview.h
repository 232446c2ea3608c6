// The preview shown before the move to the identity layout: which pre-identity
// folders the registry still holds, how far each was processed, which one to keep as
// the primary, and which identity the items would go to. Read-only: it lists folders
// and reads notes, and never writes, moves or indexes anything.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace lumvale::services {

struct OldFolderInfo {
  std::string name;
  std::uint64_t photo_count = 0;
  std::uint64_t voice_count = 0;
  std::uint8_t voice_transcribed_pct = 0;
  std::uint8_t captioned_pct = 0;
  std::uint8_t triaged_pct = 0;
  std::uint8_t processed_pct = 0;
  std::uint8_t enrichment_score = 0;
  bool operator==(const OldFolderInfo&) const = default;
};

struct LegacyDirInfo {
  std::string name;  // "photos" or "voice"
  std::uint64_t file_count = 0;
  bool operator==(const LegacyDirInfo&) const = default;
};

struct V4MigrationPreview {
  bool needs_migration = false;
  std::vector<OldFolderInfo> old_folders;
  std::vector<LegacyDirInfo> legacy_dirs;
  std::uint64_t recommended_primary_idx = 0;
  std::string identity_id;
  std::string identity_display_name;
  bool identity_exists = false;
};

// Fails only when the configuration cannot be loaded; anything unreadable on disk
// counts as empty.
Result<V4MigrationPreview> build_v4_migration_preview();

// The cheap test whether the registry folder still has a pre-identity layout.
bool registry_has_legacy_layout(const std::filesystem::path& registry_folder);

// The preview as JSON, keys in record order.
nlohmann::ordered_json v4_migration_preview_to_json(const V4MigrationPreview& preview);

}  // namespace lumvale::services
