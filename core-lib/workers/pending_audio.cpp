#include "core-lib/workers/pending_audio.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_item.h"
#include "core-lib/services/registry_queues.h"
#include "core-lib/utils/frontmatter.h"
#include "core-lib/utils/log_limiter.h"
#include "core-lib/utils/paths.h"
#include "core-lib/workers/pending_checks.h"
#include "core-lib/workers/transcription_helpers.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::workers {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::workers::pending_audio");
  return l;
}

constexpr std::string_view kScanLogKey = "whisper.scan";

std::string folder_list(const std::vector<fs::path>& folders) {
  std::vector<std::string> texts;
  texts.reserve(folders.size());
  for (const auto& f : folders) texts.push_back(text::path_text(f));
  return fmt::format("{}", texts);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// How many checked notes were in each state other than pending.
struct VerdictTally {
  std::size_t not_pending = 0, locked = 0, inaccessible = 0;

  // Counts `verdict` unless it is pending; true for pending (the caller takes the item).
  bool pending(PendingVerdict verdict) {
    switch (verdict) {
      case PendingVerdict::pending:
        return true;
      case PendingVerdict::locked:
        ++locked;
        break;
      case PendingVerdict::inaccessible:
        ++inaccessible;
        break;
      case PendingVerdict::not_pending:
        ++not_pending;
        break;
    }
    return false;
  }
};

// The index pass: candidates from the registry index, each checked on disk.
std::vector<PendingAudioItem> verify_candidates(const fs::path& registry_folder,
                                                const std::vector<services::PendingItem>& rows) {
  LV_DEBUG(logger(), "Whisper processor: Registry index found {} candidates, verifying on disk...",
           rows.size());
  std::optional<std::string> identity_folder = utils::current_identity_folder();
  std::size_t candidates = 0, missing = 0;
  VerdictTally tally;
  std::size_t voice = 0, video = 0;
  std::vector<PendingAudioItem> out;
  for (const auto& row : rows) {
    fs::path path(row.file_path);
    // Another identity's note is not ours to transcribe, and not worth counting.
    if (identity_folder && !services::path_in_identity_folder(path, registry_folder, *identity_folder))
      continue;
    ++candidates;
    if (!path_exists(path)) {
      ++missing;
      continue;
    }
    PendingCheck check;
    if (row.item_type == "video")
      check = check_pending_video(path);
    else if (row.item_type == "voice_memo")
      check = check_pending_voice_memo(path);
    if (tally.pending(check.verdict)) {
      PendingAudioItem item = std::move(*check.item);
      item.captured_at = row.captured_at;
      (item.kind == ItemKind::voice_memo ? voice : video) += 1;
      out.push_back(std::move(item));
    }
  }
  std::string summary = fmt::format(
      "Whisper scan (via index): {} candidates => {} pending ({} voice, {} video), {} not pending, {} "
      "locked, {} "
      "inaccessible, {} missing",
      candidates, out.size(), voice, video, tally.not_pending, tally.locked, tally.inaccessible, missing);
  if (utils::once_per_ten_minutes(kScanLogKey, summary)) LV_INFO(logger(), "{}", summary);
  return out;
}

// The note's media_type, empty when it has none or cannot be read.
std::string media_type_of(const fs::path& note) {
  auto text = read_whole_file(note);
  if (!text) return {};
  auto fm = utils::parse_asset_frontmatter(*text);
  return fm && fm->media_type ? *fm->media_type : std::string();
}

struct Found {
  PendingAudioItem item;
  std::string sort_text;
};

// The folder walk, used when the index cannot answer.
std::vector<PendingAudioItem> scan_folders(const fs::path& registry_folder, bool app_recorded_only) {
  LV_WARN(logger(), "Whisper: Registry index unavailable, falling back to full file scan");
  std::size_t voice_notes = 0, photo_notes = 0;
  VerdictTally tally;
  std::size_t voice_pending = 0, video_pending = 0;
  std::vector<Found> found;

  auto count = [&](PendingCheck check, bool voice_pass) {
    if (tally.pending(check.verdict)) {
      (voice_pass ? voice_pending : video_pending) += 1;
      found.push_back({std::move(*check.item), std::move(check.sort_text)});
    }
  };
  auto list = [&](const fs::path& folder) -> std::vector<fs::path> {
    auto files = utils::list_markdown_files(folder);
    if (!files) {
      LV_WARN(logger(), "Failed to scan {}: {}", text::path_text(folder), files.error().display());
      return {};
    }
    return std::move(*files);
  };

  auto voice_dirs = utils::identity_voice_dirs(registry_folder);
  LV_INFO(logger(), "Whisper scanning {} voice directories (current account only): {}", voice_dirs.size(),
          folder_list(voice_dirs));
  if (voice_dirs.empty())
    LV_WARN(logger(), "Whisper: No voice directories found for current account in registry path: {}",
            text::path_text(registry_folder));
  for (const auto& folder : voice_dirs) {
    auto files = list(folder);
    voice_notes += files.size();
    for (const auto& file : files) count(check_pending_voice_memo(file), true);
  }

  auto media_dirs = utils::identity_media_dirs(registry_folder);
  LV_DEBUG(logger(), "Whisper scanning {} media directories (current account only): {}", media_dirs.size(),
           folder_list(media_dirs));
  for (const auto& folder : media_dirs) {
    auto files = list(folder);
    voice_notes += files.size();
    for (const auto& file : files) {
      // A media folder holds both kinds. A note that says it is a video is checked as
      // one (as the index classifies it), so it is not handed on as a voice memo; any
      // other note is tried as a voice memo first, then as a video.
      PendingCheck check;
      if (media_type_of(file) == "video") {
        check = check_pending_video(file);
      } else {
        check = check_pending_voice_memo(file);
        if (check.verdict == PendingVerdict::not_pending) check = check_pending_video(file);
      }
      count(std::move(check), true);
    }
  }

  auto photo_dirs = identity_photo_dirs(registry_folder);
  LV_DEBUG(logger(), "Whisper scanning {} photo directories (current account only): {}", photo_dirs.size(),
           folder_list(photo_dirs));
  for (const auto& folder : photo_dirs) {
    auto files = list(folder);
    photo_notes += files.size();
    for (const auto& file : files) count(check_pending_video(file), false);
  }

  LV_INFO(
      logger(),
      "Whisper scan (file scan fallback): {} voice .md, {} photo .md => {} pending ({} voice, {} video), {} "
      "already done, {} locked, {} inaccessible",
      voice_notes, photo_notes, found.size(), voice_pending, video_pending, tally.not_pending, tally.locked,
      tally.inaccessible);

  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    int pa = scan_priority(a.item), pb = scan_priority(b.item);
    if (pa != pb) return pa < pb;
    return a.sort_text > b.sort_text;  // byte order, greater first
  });
  std::vector<PendingAudioItem> out;
  out.reserve(found.size());
  for (auto& f : found)
    if (!app_recorded_only || f.item.app_recorded) out.push_back(std::move(f.item));
  return out;
}

}  // namespace

std::vector<fs::path> identity_photo_dirs(const fs::path& registry_folder) {
  auto folder = utils::current_identity_folder();
  if (!folder) {
    LV_WARN(logger(), "No current identity set, cannot determine photo directories for processing");
    return {};
  }
  std::vector<fs::path> out;
  fs::path own = registry_folder / *folder / "photos";
  if (is_dir(own)) out.push_back(own);
  std::string_view first = *folder;
  if (auto cut = first.find_first_of("/\\"); cut != std::string_view::npos) first = first.substr(0, cut);
  fs::path local = registry_folder / std::string(first) / "local" / utils::device_name() / "photos";
  if (is_dir(local) && (out.empty() || out.front() != local)) out.push_back(local);
  return out;
}

std::vector<PendingAudioItem> scan_pending_audio(const fs::path& registry_folder,
                                                 const std::shared_ptr<services::RegistryIndex>& index,
                                                 bool app_recorded_only) {
  try {
    if (index) {
      // The index serialises its own connection; it is held only while the query runs.
      auto rows = services::pending_audio_items(*index, app_recorded_only
                                                            ? services::AudioQueueScope::app_recorded_only
                                                            : services::AudioQueueScope::all);
      if (rows) {
        if (rows->empty()) {
          constexpr std::string_view kNone =
              "Whisper processor: Registry index reports no pending audio assets";
          if (utils::once_per_ten_minutes(kScanLogKey, kNone)) LV_INFO(logger(), "{}", kNone);
          return {};
        }
        return verify_candidates(registry_folder, *rows);
      }
      LV_WARN(logger(), "Whisper: Failed to query registry index: {}", rows.error().display());
    }
    return scan_folders(registry_folder, app_recorded_only);
  } catch (const std::exception& e) {
    // The scan never fails its caller; a surprise is logged and the wake goes empty.
    LV_ERROR(logger(), "Whisper: pending-audio scan failed: {}", e.what());
    return {};
  }
}

}  // namespace lumvale::workers
