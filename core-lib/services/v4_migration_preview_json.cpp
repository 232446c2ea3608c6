// The preview's JSON form, as the migration routes reply with it.
#include <nlohmann/json.hpp>

#include "core-lib/services/v4_migration_preview.h"

namespace lumvale::services {

nlohmann::ordered_json v4_migration_preview_to_json(const V4MigrationPreview& p) {
  nlohmann::ordered_json out;
  out["needs_migration"] = p.needs_migration;
  out["old_folders"] = nlohmann::ordered_json::array();
  for (const auto& f : p.old_folders) {
    nlohmann::ordered_json o;
    o["name"] = f.name;
    o["photo_count"] = f.photo_count;
    o["voice_count"] = f.voice_count;
    o["voice_transcribed_pct"] = f.voice_transcribed_pct;
    o["captioned_pct"] = f.captioned_pct;
    o["triaged_pct"] = f.triaged_pct;
    o["processed_pct"] = f.processed_pct;
    o["enrichment_score"] = f.enrichment_score;
    out["old_folders"].push_back(std::move(o));
  }
  out["legacy_dirs"] = nlohmann::ordered_json::array();
  for (const auto& d : p.legacy_dirs) out["legacy_dirs"].push_back({{"name", d.name}, {"file_count", d.file_count}});
  out["recommended_primary_idx"] = p.recommended_primary_idx;
  out["identity_id"] = p.identity_id;
  out["identity_display_name"] = p.identity_display_name;
  out["identity_exists"] = p.identity_exists;
  return out;
}

}  // namespace lumvale::services
