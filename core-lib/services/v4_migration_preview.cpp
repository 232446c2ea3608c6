#include "core-lib/services/v4_migration_preview.h"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <system_error>

#include "core-lib/services/config_service.h"
#include "core-lib/services/vault_discovery.h"
#include "core/models/config/derived_values.h"
#include "core/text/unicode.h"

namespace lumvale::services {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPhotoSample = 200;
constexpr int kVoiceLines = 10;
constexpr int kPhotoLines = 40;

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool is_hex8(std::string_view name) {
  return name.size() == 8 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string entry_name(const fs::path& p) {
  const std::string native = p.filename().native();
  return text::is_valid_utf8(native) ? native : std::string();
}

std::uint64_t count_notes(const fs::path& folder) {
  if (!is_dir(folder)) return 0;
  return collect_markdown_files(folder).size();
}

// Calls `line(text)` for the first `limit` lines of a note ("\n" or "\r\n" removed);
// false when the note cannot be read.
template <class F>
bool for_first_lines(const fs::path& note, int limit, F&& line) {
  std::ifstream in(note, std::ios::binary);
  if (!in) return false;
  std::string text;
  for (int i = 0; i < limit && std::getline(in, text); ++i) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    line(std::string_view(text));
  }
  return !in.bad();
}

std::uint8_t percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(part * 100 / whole, 100));
}

std::vector<fs::path> sorted_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

struct PhotoSample {
  std::size_t read = 0, captioned = 0, triaged = 0, processed = 0;
  std::size_t size = 0;
  bool full() const { return read >= size; }
};

// Newest dated folders first: each level's entries sorted by path and taken from the
// last to the first; a folder's own notes before its sub-folders.
void sample_tree(const fs::path& folder, PhotoSample& s) {
  const auto entries = sorted_entries(folder);
  for (const auto& e : entries) {
    if (s.full()) return;
    if (is_dir(e) || e.extension() != ".md") continue;
    bool caption = false, triage = false, done = false;
    if (!for_first_lines(e, kPhotoLines, [&](std::string_view l) {
          caption |= l.size() >= 8 && l.starts_with("caption:");
          triage |= l.size() >= 14 && l.starts_with("triage_status:");
          done |= l == "visual_status: done";
        }))
      continue;
    ++s.read;
    s.captioned += caption, s.triaged += triage, s.processed += done;
  }
  for (auto it = entries.rbegin(); it != entries.rend() && !s.full(); ++it)
    if (is_dir(*it)) sample_tree(*it, s);
}

OldFolderInfo describe_old_folder(const fs::path& folder, std::string name) {
  OldFolderInfo info;
  info.name = std::move(name);
  info.photo_count = count_notes(folder / "photos");
  info.voice_count = count_notes(folder / "voice");

  std::uint64_t transcribed = 0;
  if (info.voice_count > 0) {
    for (const auto& note : collect_markdown_files(folder / "voice")) {
      bool done = false;
      if (for_first_lines(note, kVoiceLines, [&](std::string_view l) { done |= l == "audio_status: done"; }) && done)
        ++transcribed;
    }
  }
  info.voice_transcribed_pct = percent(transcribed, info.voice_count);

  if (info.photo_count > 0) {
    PhotoSample s;
    s.size = std::min<std::size_t>(info.photo_count, kPhotoSample);
    const auto top = sorted_entries(folder / "photos");
    for (auto it = top.rbegin(); it != top.rend() && !s.full(); ++it)
      if (is_dir(*it)) sample_tree(*it, s);
    info.captioned_pct = percent(s.captioned, s.size);
    info.triaged_pct = percent(s.triaged, s.size);
    info.processed_pct = percent(s.processed, s.size);
  }
  info.enrichment_score = static_cast<std::uint8_t>(
      (40u * info.voice_transcribed_pct + 35u * info.captioned_pct + 25u * info.triaged_pct) / 100u);
  return info;
}

}  // namespace

bool registry_has_legacy_layout(const fs::path& registry) {
  if (!entry_exists(registry)) return false;
  if (entry_exists(registry / "photos") || entry_exists(registry / "voice")) return true;
  static constexpr std::string_view kSkipped[] = {"time",       "voice",           "media",
                                                  "photos",     "breadcrumbs",     "parsed-time-logs",
                                                  "time-tracking-rollups"};
  std::error_code ec;
  for (fs::directory_iterator it(registry, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_dir(it->path())) continue;
    const std::string native = it->path().filename().native();
    if (text::is_valid_utf8(native) && std::find(std::begin(kSkipped), std::end(kSkipped), native) != std::end(kSkipped))
      continue;
    if (entry_exists(it->path() / "photos") || entry_exists(it->path() / "voice") || is_hex8(native)) return true;
  }
  return false;
}

Result<V4MigrationPreview> build_v4_migration_preview() {
  LV_ASSIGN_OR_RETURN(config::AppConfig cfg, load_app_config(), "");
  const fs::path registry = config::registry_folder(cfg);
  V4MigrationPreview preview;
  preview.identity_exists = !cfg.identities.empty();
  const bool completed = std::find(cfg.completed_migrations.begin(), cfg.completed_migrations.end(),
                                   "v4_identity_source_model") != cfg.completed_migrations.end();
  if (completed) {
    preview.identity_id = cfg.active_identity_id.value_or("");
    if (const auto* active = config::active_identity(cfg)) preview.identity_display_name = active->display_name;
    return preview;
  }
  const bool folder_condition = registry_has_legacy_layout(registry);
  const bool identity_condition = config::needs_v4_identity_source_migration(cfg);
  if (!folder_condition && !identity_condition) return preview;

  static constexpr std::string_view kSkipped[] = {"time",        "media",           "personal",
                                                  "_unmapped",   "breadcrumbs",     "parsed-time-logs",
                                                  "time-tracking-rollups"};
  std::error_code ec;
  for (fs::directory_iterator it(registry, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    if (!is_dir(folder)) continue;
    std::string name = entry_name(folder);
    if (std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped)) continue;
    if (name == "photos" || name == "voice") {
      const auto notes = collect_markdown_files(folder);
      if (!notes.empty()) preview.legacy_dirs.push_back({name, notes.size()});
      continue;
    }
    if (!is_hex8(name) && !is_dir(folder / "photos") && !is_dir(folder / "voice")) continue;
    preview.old_folders.push_back(describe_old_folder(folder, std::move(name)));
  }

  if (preview.old_folders.size() >= 2) {
    std::uint8_t best = 0;
    for (std::size_t i = 0; i < preview.old_folders.size(); ++i) {
      if (preview.old_folders[i].enrichment_score >= best) {
        best = preview.old_folders[i].enrichment_score;
        preview.recommended_primary_idx = i;
      }
    }
  }
  preview.identity_id = cfg.active_identity_id.value_or("personal");
  preview.identity_display_name = "Personal";
  for (const auto& identity : cfg.identities) {
    if (identity.id == preview.identity_id) {
      preview.identity_display_name = identity.display_name;
      break;
    }
  }
  preview.needs_migration = !preview.old_folders.empty() || !preview.legacy_dirs.empty() || identity_condition;
  return preview;
}

}  // namespace lumvale::services
