#include "core-lib/services/registry_item.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "core-lib/services/registry_schema.h"
#include "core-lib/utils/asset_note.h"
#include "core-lib/utils/frontmatter.h"
#include "core-lib/utils/paths.h"
#include "core/log.h"
#include "core/models/asset/asset_status.h"
#include "core/text/unicode.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_item");
  return l;
}

// List values are stored joined with "," (read back split at "," and trimmed).
std::optional<std::string> joined(const std::optional<std::vector<std::string>>& items) {
  if (!items) return std::nullopt;
  std::size_t size = 0;
  for (const auto& s : *items) size += s.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += ',';
    out += (*items)[i];
  }
  return out;
}

template <asset::NamedVocabulary E>
std::optional<std::string_view> registry_text(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return asset::registry_name(*value);
}

bool has_component(std::string_view path, std::string_view name) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

// The note's text and its modification time, from one open file.
struct NoteFile {
  std::string text;
  std::int64_t mtime = 0;
};

Result<NoteFile> read_note_file(const fs::path& note) {
  LV_ASSIGN_OR_RETURN(utils::NoteText file, utils::read_note_text(note), text::path_text(note));
  if (!text::is_valid_utf8(file.text)) return fail(fmt::format("{}: note is not valid UTF-8", text::path_text(note)));
  return NoteFile{std::move(file.text), file.mtime_seconds};
}

}  // namespace

std::optional<RegistryFtsTexts> registry_fts_texts(const RegistryItem& item) {
  auto text_of = [](const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view{}; };
  RegistryFtsTexts texts{text_of(item.caption), text_of(item.transcription), text_of(item.ocr_text)};
  if (texts.caption.empty() && texts.transcription.empty() && texts.ocr_text.empty()) return std::nullopt;
  return texts;
}

std::string_view item_type_for_path(std::string_view path_text, const std::optional<std::string>& media_type) {
  const std::string_view media = media_type ? std::string_view(*media_type) : std::string_view{};
  if (has_component(path_text, "voice")) return "voice_memo";
  if (has_component(path_text, "media")) {
    if (media_type && media == "video") return "video";
    if (media_type && media == "audio") return "voice_memo";
    return "photo";
  }
  return media_type && media == "video" ? "video" : "photo";
}

RegistryItem registry_item_from_note(std::string_view path_text, asset::AssetFrontmatter&& fm,
                                     std::int64_t file_mtime) {
  RegistryItem item;
  item.file_path = std::string(path_text);
  item.item_type = item_type_for_path(path_text, fm.media_type);

  const utils::CaptureTime capture = utils::parse_frontmatter_datetime(fm);
  if (capture.epoch_ms >= 1) item.captured_at = capture.epoch_ms / 1000;

  item.status = asset::registry_name(fm.status);
  item.visual_status = registry_text(fm.visual_status);
  item.audio_status = registry_text(fm.audio_status);
  // An empty photo_uuid in the note is kept as it is: only a missing one is derived.
  item.photo_uuid = fm.photo_uuid ? std::move(fm.photo_uuid) : derived_photo_uuid(item.item_type, fm.source_file);
  item.cloud_identifier = std::move(fm.cloud_identifier);
  item.media_type = std::move(fm.media_type);
  item.is_favorite = fm.is_favorite;
  item.is_hidden = fm.is_hidden;
  item.caption = std::move(fm.caption);
  item.caption_model = std::move(fm.caption_model);
  if (fm.caption_retry_after)
    item.caption_retry_after =
        std::chrono::duration_cast<std::chrono::seconds>(fm.caption_retry_after->time_since_epoch()).count();
  item.transcription = std::move(fm.transcription);
  item.voice_source = registry_text(fm.voice_source);
  item.source_file = std::move(fm.source_file);
  item.source_file_xxhash = std::move(fm.source_file_xxhash);
  item.transcript_only = fm.transcript_only;
  item.transcription_error = std::move(fm.transcription_error);
  item.transcription_accepted = fm.transcription_accepted;
  item.duration_secs = fm.duration_secs;
  item.identity_id = fm.identity ? std::move(fm.identity) : std::move(fm.account_id);
  item.source_type = std::move(fm.registry_source);
  item.source_name = std::move(fm.registry_provider);
  item.file_mtime = file_mtime;
  item.life_domains = joined(fm.life_domains);
  item.people = joined(fm.people);
  item.latitude = fm.latitude;
  item.longitude = fm.longitude;
  item.locality = std::move(fm.locality);
  item.country = std::move(fm.country);
  item.location_name = std::move(fm.location_name);
  item.albums = joined(fm.albums);
  item.triage_status = registry_text(fm.triage_status);
  item.triage_is_task = fm.triage_is_task;
  item.triage_urgency = std::move(fm.triage_urgency);
  item.triage_needs_claude = fm.triage_needs_claude;
  item.triage_extracted_task = std::move(fm.triage_extracted_task);
  item.triage_reminder_created = fm.triage_reminder_created;
  item.ocr_text = std::move(fm.ocr_text);
  item.device_make = std::move(fm.device_make);
  item.device_model = std::move(fm.device_model);
  item.title = std::move(fm.title);
  item.source_clip = std::move(fm.source_clip);
  item.no_location = fm.no_location;
  item.utc_offset = fm.utc_offset;
  item.live_video = std::move(fm.live_video);
  item.origin = std::move(fm.origin);
  item.origin_app = std::move(fm.origin_app);
  item.received = fm.received;
  return item;
}

Result<RegistryItem> registry_item_from_file(const fs::path& note) {
  // Called from parallel loops: whatever a note provokes (even memory running out)
  // becomes this note's error, never an exception through the loop.
  try {
    LV_ASSIGN_OR_RETURN(NoteFile file, read_note_file(note), "");
    LV_ASSIGN_OR_RETURN(asset::AssetFrontmatter fm, utils::read_asset_note(file.text), "");
    return registry_item_from_note(text::path_text(note), std::move(fm), file.mtime);
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: {}", text::path_text(note), e.what()));
  }
}

std::optional<RegistryItem> parse_file_for_rebuild(RebuildParseCounters& counters, const fs::path& note) {
  auto item = registry_item_from_file(note);
  // The value returned by the increment decides, so each multiple of 5000 is reported
  // by exactly one thread.
  const std::uint64_t n = counters.processed.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n % 5000 == 0 && counters.progress) {
    const std::uint64_t percent = n * 30 / std::max<std::uint64_t>(counters.total, 1) + 5;
    counters.progress(static_cast<std::uint32_t>(percent), fmt::format("Parsing files... ({}/{})", n, counters.total));
  }
  if (item) return std::move(*item);
  if (const int code = item.error().code().value(); code == EACCES || code == EPERM || code == EIO) {
    std::lock_guard lock(counters.unreadable_mutex);
    counters.unreadable.push_back(note);
  }
  const std::uint64_t failures = counters.errors.fetch_add(1, std::memory_order_relaxed) + 1;
  if (failures < 21) LV_WARN(logger(), "Failed to parse {:?}: {}", text::path_text(note), item.error().display());
  return std::nullopt;
}

bool path_in_identity_folder(const fs::path& path, const fs::path& registry_folder, std::string_view identity_folder) {
  // Strip the registry folder component by component; an empty trailing component
  // ("Registry/") is no component.
  auto p = path.begin();
  for (auto r = registry_folder.begin(); r != registry_folder.end(); ++r) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return true;  // not below the registry folder
    ++p;
  }
  fs::path relative;
  for (; p != path.end(); ++p) relative /= *p;
  return std::string_view(relative.native()).starts_with(identity_folder);
}

bool path_in_current_identity_folder(const fs::path& path, const fs::path& registry_folder) {
  const auto folder = utils::current_identity_folder();
  if (!folder) return true;
  return path_in_identity_folder(path, registry_folder, *folder);
}

}  // namespace lumvale::services
