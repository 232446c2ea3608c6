#include "core-lib/services/voice_memo_timeline.h"

#include <tbb/parallel_for.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "core-lib/services/vault_discovery.h"
#include "core-lib/utils/asset_note.h"
#include "core-lib/utils/frontmatter.h"
#include "core/log.h"
#include "core/models/asset/asset_status.h"
#include "core/text/time_text.h"
#include "core/text/unicode.h"

namespace lumvale::services {

namespace {

namespace fs = std::filesystem;
using asset::AssetStatus;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::voice_memo_timeline");
  return l;
}


template <class E>
std::optional<std::string> registry_text(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return std::string(asset::registry_name(*value));
}

bool source_is_accessible(const asset::AssetFrontmatter& fm, const std::optional<fs::path>& voice_memos_folder) {
  if (!fm.source_file || !fm.voice_source) return true;
  fs::path source = *fm.source_file;
  if (*fm.voice_source == asset::VoiceSource::apple_voice_memos) {
    if (!voice_memos_folder) return true;
    source = *voice_memos_folder / source;
  }
  std::error_code ec;
  (void)fs::status(source, ec);
  return !ec;
}

}  // namespace

std::optional<TimelineItem> voice_memo_timeline_item(const fs::path& note,
                                                     const std::optional<fs::path>& voice_memos_folder) {
  auto read = utils::read_note_text(note);
  if (!read || !text::is_valid_utf8(read->text)) return std::nullopt;
  auto parsed = utils::parse_asset_frontmatter(read->text);
  if (!parsed) return std::nullopt;
  const asset::AssetFrontmatter& fm = *parsed;

  TimelineItem item;
  const std::string stem = note.stem().native();
  item.id = "voice-memo-" + (stem.empty() || !text::is_valid_utf8(stem) ? std::string("unknown") : stem);
  item.type = "voice_memo";
  const utils::CaptureTime captured = utils::parse_frontmatter_datetime(fm);
  item.date = captured.day;
  item.timestamp = captured.epoch_ms;
  item.title = "Voice Memo";
  item.transcription = fm.transcription;
  item.file_path = text::path_text(note);
  item.processed = fm.status == AssetStatus::done;
  item.status = fm.status == AssetStatus::processing ? "processing"
                : fm.status == AssetStatus::done     ? "done"
                                                     : "pending";
  item.transcription_error = fm.transcription_error;
  item.media_type = "audio";
  item.audio_status = registry_text(fm.audio_status);
  item.review_status = registry_text(fm.review_status);
  if (fm.reviewed_at)
    item.reviewed_at = text::rfc3339_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*fm.reviewed_at),
                                         text::UtcOffset::plus_zero);
  item.intent = registry_text(fm.intent);
  item.intent_notes = fm.intent_notes;
  item.life_domains = fm.life_domains;
  item.is_from_current_identity = true;
  item.is_accessible = source_is_accessible(fm, voice_memos_folder);
  item.source_file = fm.source_file;
  item.voice_source = registry_text(fm.voice_source);
  item.source_file_xxhash = fm.source_file_xxhash;
  item.transcript_only = fm.transcript_only;
  item.why_captured = fm.why_captured;
  item.transcription_language = fm.transcription_language;
  item.language_override = fm.language_override;
  item.transcription_elapsed_secs = fm.transcription_elapsed_secs;
  return item;
}

std::vector<TimelineItem> get_voice_items(const fs::path& root) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<fs::path> notes;
  for (const auto& folder : find_voice_folders(root)) {
    for (auto& n : collect_markdown_files(folder)) notes.push_back(std::move(n));
  }

  // One slot per note, written by one task each, so the kept items stay in list order.
  std::vector<std::optional<TimelineItem>> slots(notes.size());
  tbb::parallel_for(std::size_t{0}, notes.size(),
                    [&](std::size_t i) {
                      try {
                        slots[i] = voice_memo_timeline_item(notes[i], std::nullopt);
                      } catch (const std::exception&) {
                        // A note that provokes an exception is left out like one that fails to read.
                      }
                    });
  std::vector<TimelineItem> items;
  items.reserve(slots.size());
  for (auto& slot : slots)
    if (slot) items.push_back(std::move(*slot));

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  LV_DEBUG(logger(), "get_voice_items took {}ms ({} items)", elapsed.count(), items.size());
  return items;
}

}  // namespace lumvale::services
