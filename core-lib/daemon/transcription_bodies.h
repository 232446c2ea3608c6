// The request records and JSON replies of the transcription routes: the note path
// body of accept (and of delete and abort), the import body, the recording upload's
// query, one row of the transcription list, and the reply texts.
//
// Records are read by the common readers of request_body.h: a body that does not fit
// is refused by the HTTP layer before the handler runs. Replies are compact JSON with
// the keys of every object in ascending byte order.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-lib/daemon/request_body.h"
#include "core/error.h"

namespace lumvale::json {
class Reader;
struct Node;
}  // namespace lumvale::json

namespace lumvale::daemon {

class EventEmitter;

// {"file_path"}: the note of one transcription, as GET /transcriptions lists it.
struct TranscriptionPathBody {
  std::string file_path;  // required; used as sent
  bool operator==(const TranscriptionPathBody&) const = default;
};

// {"path", "language"?}: a recording anywhere on this computer to take in.
struct ImportFileBody {
  std::string path;                     // required
  std::optional<std::string> language;  // absent or null: none
  bool operator==(const ImportFileBody&) const = default;
};

// The query of POST /transcriptions/record.
struct RecordingQuery {
  std::string ext = "m4a";
  bool ephemeral = false;
  std::optional<std::string> clip;
  std::optional<std::string> captured_at;
  std::optional<std::string> answers;
  std::optional<std::string> language;
  bool operator==(const RecordingQuery&) const = default;
};

Result<TranscriptionPathBody> read_transcription_path_body(const json::Reader& reader, const json::Node& node);
Result<ImportFileBody> read_import_file_body(const json::Reader& reader, const json::Node& node);
// Pairs in order: unknown keys skipped, a known key twice refused ("duplicate field
// `ext`"), a known key's value that is not UTF-8 refused ("invalid UTF-8 in field
// `language`"), booleans exactly "true" or "false" ("provided string was not `true` or
// `false`").
Result<RecordingQuery> read_recording_query(const QueryPairs& pairs);

// One voice memo of GET /transcriptions, field for field from its index row.
struct TranscriptionEntry {
  std::string file_path;
  std::optional<std::chrono::sys_seconds> captured_at;  // written "YYYY-MM-DDTHH:MM:SS+00:00"
  std::optional<std::string> transcription;
  std::optional<std::string> audio_status;
  std::string status = "pending";
  std::optional<std::string> voice_source;
  std::optional<bool> transcription_accepted;
  std::optional<bool> transcript_only;
  std::optional<std::string> source_file;
  std::optional<double> duration_secs;
  std::optional<std::string> transcription_error;
  std::optional<std::string> title;  // the key is left out when none; every other none is null
  bool operator==(const TranscriptionEntry&) const = default;
};

// {"entries":[...],"ok":true}
std::string transcription_list_reply(const std::vector<TranscriptionEntry>& entries);
// {"entries":[],"message":"Registry index not ready","ok":true}
std::string transcription_list_not_ready_reply();
// {"ok":true}
std::string ok_reply();
// {"error":<error>,"ok":false}
std::string error_reply(std::string_view error);
// {"file_path":<path>,"ok":true,"status":<status>} ("pending" or "already_exists")
std::string import_reply(std::string_view file_path, std::string_view status);
// How the tie of a recording to the question card it answers went.
struct AnswersLinked {
  enum class Kind { not_asked, linked, failed } kind = Kind::not_asked;
  std::string error;  // for failed
};
// {"answers_linked":null|true|<error>,"file_path":<path>,"ok":true}
std::string recording_reply(std::string_view file_path, const AnswersLinked& answers_linked);

// Raises `event` with {"file_path": <file_path>}.
void emit_file_path_event(EventEmitter& emitter, std::string_view event, std::string_view file_path);
// Raises `event` with {}.
void emit_empty_event(EventEmitter& emitter, std::string_view event);

}  // namespace lumvale::daemon
