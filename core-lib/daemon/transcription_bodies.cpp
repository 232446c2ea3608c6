#include "core-lib/daemon/transcription_bodies.h"

#include <utility>

#include "core/json/reader.h"
#include "core/text/unicode.h"

namespace lumvale::daemon {

Result<TranscriptionPathBody> read_transcription_path_body(const json::Reader& reader, const json::Node& node) {
  static constexpr json::FieldSpec kFields[] = {json::required("file_path")};
  TranscriptionPathBody body;
  LV_RETURN_IF_ERROR(reader.read_record(
                         node, "struct TranscriptionPathBody", kFields,
                         [&](std::size_t, const json::Node& value) -> Result<void> {
                           LV_ASSIGN_OR_RETURN(body.file_path, reader.read_string(value), "file_path");
                           return {};
                         },
                         [](std::size_t) {}),
                     "");
  return body;
}

Result<ImportFileBody> read_import_file_body(const json::Reader& reader, const json::Node& node) {
  // `language` may be left off the end of the array form: it is none when not given.
  static constexpr json::FieldSpec kFields[] = {json::required("path"), json::defaulted("language")};
  ImportFileBody body;
  LV_RETURN_IF_ERROR(reader.read_record(
                         node, "struct ImportFileBody", kFields,
                         [&](std::size_t field, const json::Node& value) -> Result<void> {
                           if (field == 0) {
                             LV_ASSIGN_OR_RETURN(body.path, reader.read_string(value), "path");
                           } else {
                             LV_ASSIGN_OR_RETURN(body.language, reader.read_optional_string(value), "language");
                           }
                           return {};
                         },
                         [](std::size_t) {}),
                     "");
  return body;
}

Result<RecordingQuery> read_recording_query(const QueryPairs& pairs) {
  RecordingQuery query;
  bool seen[6] = {};
  static constexpr std::string_view kKeys[6] = {"ext", "ephemeral", "clip", "captured_at", "answers", "language"};
  for (const auto& [key, value] : pairs) {
    std::size_t field = 0;
    while (field < 6 && kKeys[field] != key) ++field;
    if (field == 6) continue;
    if (seen[field]) return fail("duplicate field `" + key + "`");
    seen[field] = true;
    // Every value ends up in the note's front matter or a file name, which hold only
    // UTF-8: a value that is not is refused here, before the upload is stored.
    if (!text::is_valid_utf8(value)) return fail("invalid UTF-8 in field `" + key + "`");
    switch (field) {
      case 0:
        query.ext = value;
        break;
      case 1:
        if (value == "true")
          query.ephemeral = true;
        else if (value == "false")
          query.ephemeral = false;
        else
          return fail("provided string was not `true` or `false`");
        break;
      case 2:
        query.clip = value;
        break;
      case 3:
        query.captured_at = value;
        break;
      case 4:
        query.answers = value;
        break;
      default:
        query.language = value;
        break;
    }
  }
  return query;
}

}  // namespace lumvale::daemon
