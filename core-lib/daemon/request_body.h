// Reading what a request carries into typed values: the body (bytes, text, a JSON
// record, any JSON value) up to the route's size limit, and the query string into a
// query record. A reading failure is answered by the HTTP layer itself with a fixed
// status and a plain-text reply; the handler never runs after one.
//
// Nothing here knows the transport: the body arrives through a `BodySource`, which
// the server adapter implements over its connection and tests implement over a string.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/document.h"
#include "core/json/reader.h"

namespace lumvale::daemon {

// A body limit no route sets: 2 MiB.
inline constexpr std::uint64_t kDefaultBodyLimit = 2'097'152;

// How reading a request can end, each with the reply the client gets.
enum class ReadFailureKind : std::uint8_t {
  wrong_content_type,  // 415
  body_too_large,      // 413
  body_unreadable,     // 400
  malformed_json,      // 400
  data_mismatch,       // 422
  bad_query_string,    // 400
  invalid_url,         // 400
  malformed_form,      // 400: a multipart/form-data body that does not parse
};

struct ReadFailure {
  ReadFailureKind kind;
  int status = 400;
  std::string text;  // the whole reply body
};

template <class T>
using ReadResult = std::expected<T, ReadFailure>;

ReadFailure wrong_content_type();
ReadFailure body_too_large();
// `reason`: what the transport reported.
ReadFailure body_unreadable(std::string_view reason);
// `detail`: the reader's message with its path and position.
ReadFailure malformed_json(std::string_view detail);
ReadFailure data_mismatch(std::string_view detail);
ReadFailure bad_query_string(std::string_view message);
// A path parameter that does not parse into its type.
ReadFailure invalid_url(std::string_view reason);

// Where a request body comes from. A body can be streamed once.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The length the request declares (Content-Length); none for a chunked body.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // Hands the body to `sink` piece by piece until it ends or `sink` returns false.
  // False when the body did not arrive whole (the connection broke off, or `sink`
  // stopped it); `error` then holds the transport's reason when it gave one.
  virtual bool stream(const std::function<bool(std::string_view)>& sink, std::string& error) = 0;
};

// Bytes read past the limit only to leave the connection clean for the refusal; a
// body that overshoots by more is cut off with the connection.
inline constexpr std::uint64_t kOverLimitDrain = 256 * 1024;

// The whole body, refused before any byte is read when the declared length is over
// `limit`, and as soon as more than `limit` bytes have arrived otherwise.
ReadResult<std::string> read_limited_body(BodySource& source, std::uint64_t limit);

// As read_limited_body, but the body goes to the open file `fd` as it arrives; the
// bytes written. A failed write is reported as an unreadable body.
ReadResult<std::uint64_t> write_limited_body_to_file(BodySource& source, std::uint64_t limit, int fd);

// True for "application/json", "application/<x>+json", with or without parameters.
bool is_json_content_type(std::optional<std::string_view> header);

// The buffered bytes as one JSON document: white space may follow the value, anything
// else after it is refused as malformed ("trailing characters"), like any syntax error.
ReadResult<json::Document> parse_json_body(std::string_view bytes);

// Classifies an error of a record reader: broken JSON text (400) or JSON that does not
// fit the record (422). The error's display is the detail.
ReadFailure record_failure(const Error& error);

// A record read out of a parsed body: `read(reader, root) -> Result<T>`.
template <class T, class ReadRecord>
ReadResult<T> read_json_record(std::string_view bytes, ReadRecord&& read) {
  auto doc = parse_json_body(bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  json::Reader reader(*doc);
  Result<T> value = read(reader, doc->root());
  if (!value) return std::unexpected(record_failure(value.error()));
  return std::move(*value);
}

// --- multipart/form-data bodies ---

// One part of a form. `data` points into the buffered body: it lives as long as the
// body text handed to the parser. `filename` is what the client wrote and names no
// path to use.
struct FormPart {
  std::string name;                     // the field name of Content-Disposition
  std::optional<std::string> filename;  // present for a file part
  std::string content_type;             // empty when the part gives none
  std::string_view data;
};

struct FormLimits {
  std::size_t max_parts = 64;
  std::size_t max_part_header_bytes = 8 * 1024;  // all header lines of one part
};

// The boundary of a "multipart/form-data; boundary=..." header (the value may be
// quoted; 1 to 70 characters). None for another type or a missing or bad boundary.
std::optional<std::string> multipart_boundary(std::optional<std::string_view> content_type);

// 415 "Expected request with `Content-Type: multipart/form-data`".
ReadFailure wrong_form_content_type();
// 400 "Failed to parse the request body as multipart/form-data: <detail>".
ReadFailure malformed_form(std::string_view detail);

// The parts of a buffered multipart body. Refused as malformed: no opening boundary,
// a part without its header end or without Content-Disposition "form-data" and a
// name, a missing closing boundary, more parts or longer part headers than `limits`
// allow. Text before the first boundary and after the closing one is ignored.
ReadResult<std::vector<FormPart>> parse_multipart_form(std::string_view body, std::string_view boundary,
                                                       const FormLimits& limits = {});

// The query string split into decoded pairs in the order written ('+' is a space,
// %XX a byte; an escape that is not one is kept as written; empty pieces skipped).
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parse_query_pairs(std::string_view query);

// A query record: `read(pairs) -> Result<T>`; its failure is a bad query string.
template <class T, class ReadQuery>
ReadResult<T> read_query_record(std::string_view query, ReadQuery&& read) {
  Result<T> value = read(parse_query_pairs(query));
  if (!value) return std::unexpected(bad_query_string(value.error().display()));
  return std::move(*value);
}

}  // namespace lumvale::daemon
