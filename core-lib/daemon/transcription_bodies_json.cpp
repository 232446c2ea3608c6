// The JSON replies of the transcription routes. nlohmann's objects keep their keys
// sorted, which is the byte order the replies are written in.
#include <nlohmann/json.hpp>

#include <cmath>

#include "core-lib/daemon/event_bus.h"
#include "core-lib/daemon/transcription_bodies.h"
#include "core/text/time_text.h"
#include "core/text/unicode.h"

namespace lumvale::daemon {

namespace {

using nlohmann::json;

template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

json entry_json(const TranscriptionEntry& e) {
  json out = json::object();
  out["file_path"] = e.file_path;
  out["captured_at"] = e.captured_at ? json(text::rfc3339_utc(*e.captured_at, text::UtcOffset::plus_zero))
                                     : json(nullptr);
  out["transcription"] = or_null(e.transcription);
  out["audio_status"] = or_null(e.audio_status);
  out["status"] = e.status;
  out["voice_source"] = or_null(e.voice_source);
  out["transcription_accepted"] = or_null(e.transcription_accepted);
  out["transcript_only"] = or_null(e.transcript_only);
  out["source_file"] = or_null(e.source_file);
  // A length that is not finite has no JSON form.
  out["duration_secs"] =
      e.duration_secs && std::isfinite(*e.duration_secs) ? json(*e.duration_secs) : json(nullptr);
  out["transcription_error"] = or_null(e.transcription_error);
  if (e.title) out["title"] = *e.title;
  return out;
}

}  // namespace

std::string transcription_list_reply(const std::vector<TranscriptionEntry>& entries) {
  json list = json::array();
  for (const auto& e : entries) list.push_back(entry_json(e));
  return json{{"entries", std::move(list)}, {"ok", true}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string transcription_list_not_ready_reply() {
  return json{{"entries", json::array()}, {"message", "Registry index not ready"}, {"ok", true}}.dump();
}

std::string ok_reply() { return json{{"ok", true}}.dump(); }

std::string error_reply(std::string_view error) {
  return json{{"error", error}, {"ok", false}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string import_reply(std::string_view file_path, std::string_view status) {
  return json{{"file_path", file_path}, {"ok", true}, {"status", status}}.dump(-1, ' ', false,
                                                                                json::error_handler_t::replace);
}

std::string recording_reply(std::string_view file_path, const AnswersLinked& answers_linked) {
  json linked = nullptr;
  if (answers_linked.kind == AnswersLinked::Kind::linked) linked = true;
  if (answers_linked.kind == AnswersLinked::Kind::failed) linked = answers_linked.error;
  return json{{"answers_linked", std::move(linked)}, {"file_path", file_path}, {"ok", true}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

void emit_file_path_event(EventEmitter& emitter, std::string_view event, std::string_view file_path) {
  emitter.emit(event, json{{"file_path", text::lossy_utf8(file_path)}});
}

void emit_empty_event(EventEmitter& emitter, std::string_view event) { emitter.emit(event, json::object()); }

}  // namespace lumvale::daemon
