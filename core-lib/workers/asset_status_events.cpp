#include "core-lib/workers/asset_status_events.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core-lib/daemon/event_bus.h"
#include "core-lib/utils/frontmatter.h"
#include "core-lib/workers/transcription_helpers.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::workers {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::workers::asset_status_events");
  return l;
}

template <class Json>
Json update_object(const AssetStatusUpdate& u) {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["file_path"] = u.file_path;
  out["status"] = u.status;
  out["audio_status"] = text_or_null(u.audio_status);
  out["visual_status"] = text_or_null(u.visual_status);
  out["item_type"] = u.item_type;
  out["detail"] = text_or_null(u.detail);
  if (u.progress_percent) out["progress_percent"] = *u.progress_percent;
  if (u.transcribed_secs) out["transcribed_secs"] = *u.transcribed_secs;
  if (u.partial_text) out["partial_text"] = *u.partial_text;
  return out;
}

}  // namespace

std::string_view item_type_text(ItemKind kind) { return kind == ItemKind::video ? "video" : "voice_memo"; }

EventSink sink_of(std::shared_ptr<daemon::EventEmitter> emitter) {
  if (!emitter) return [](std::string_view, const nlohmann::json&) {};
  return [emitter = std::move(emitter)](std::string_view name, const nlohmann::json& payload) {
    emitter->emit(name, payload);
  };
}

std::string segment_detail(std::uint64_t segments) { return fmt::format("segment_{}", segments); }

nlohmann::json asset_status_update_json(const AssetStatusUpdate& update) {
  return update_object<nlohmann::json>(update);
}

std::string asset_status_update_text(const AssetStatusUpdate& update) {
  // Texts that are not valid UTF-8 are replaced rather than thrown on.
  return update_object<nlohmann::ordered_json>(update).dump(-1, ' ', false,
                                                            nlohmann::json::error_handler_t::replace);
}

void publish_asset_status(const EventSink& sink, const AssetStatusUpdate& update) {
  if (!sink) return;
  nlohmann::json payload;
  try {
    payload = asset_status_update_json(update);
  } catch (const std::exception&) {
    payload = nullptr;  // a payload that cannot be built goes out as null
  }
  sink(kAssetStatusUpdatedEvent, payload);
}

AssetStatusUpdate status_update(const fs::path& note, ItemKind kind, std::string_view status,
                                std::optional<std::string_view> audio_status, std::string_view detail) {
  AssetStatusUpdate u;
  u.file_path = text::path_text(note);
  u.status = std::string(status);
  if (audio_status) u.audio_status = std::string(*audio_status);
  u.item_type = std::string(item_type_text(kind));
  u.detail = std::string(detail);
  return u;
}

bool stores_partial_transcript(std::uint64_t segments) { return segments <= 1 || segments % 20 == 0; }

void report_partial(ItemKind kind, const fs::path& note, const EventSink& sink,
                    const PartialProgress& progress) {
  AssetStatusUpdate u =
      status_update(note, kind, "processing", "processing", segment_detail(progress.segments));
  if (progress.fraction > 0) u.progress_percent = progress.fraction * 100.0f;
  u.transcribed_secs = progress.transcribed_secs;
  u.partial_text = progress.text;

  if (stores_partial_transcript(progress.segments)) {
    auto text = read_whole_file(note);
    if (!text) return;
    // The block as it stands (not the note reader's normalised record), so that a
    // rewrite of one field changes nothing else in it.
    auto fm = utils::parse_asset_frontmatter(*text);
    if (!fm) return;
    fm->transcription = progress.text;
    if (auto written = write_frontmatter_sync(note, *fm); !written) {
      LV_WARN(logger(), "Failed to update partial transcription for {}: {}", text::path_text(note),
              written.error().display());
      return;
    }
    LV_TRACE(logger(), "Updated partial transcription for {}: segment {}, {} chars", text::path_text(note),
             progress.segments, progress.text.size());
  }
  publish_asset_status(sink, u);
}

void report_partial_video(const fs::path& note, const EventSink& sink, const PartialProgress& progress) {
  report_partial(ItemKind::video, note, sink, progress);
}

void report_partial_voice_memo(const fs::path& note, const EventSink& sink, const PartialProgress& progress) {
  report_partial(ItemKind::voice_memo, note, sink, progress);
}

}  // namespace lumvale::workers
