// Reading HTTP/1.1 requests from a byte stream without doing any I/O: the transport
// hands in the bytes it received and gets back a head, decoded body bytes, or the
// status that refuses the request. Kept apart from the sockets so that every way a
// client can split, stretch or garble a request can be tried in tests and fuzzing.
//
// Heads: the head ends at the first empty line. Empty lines before a request line are
// skipped (a client may end a body with a stray CRLF). A head longer than
// `HeadLimits::max_bytes`, or with more than `max_fields` header lines, is refused with
// 431 as soon as that is known, without waiting for its end. Header fields are handed
// on exactly as sent (see read_head_fields); the framing must read one way only (see
// check_body_framing).
//
// Bodies: Content-Length bytes, or chunks (sizes in hex, extensions ignored, trailers
// read and dropped). A chunk-size line or trailer section that runs on without end is
// refused rather than buffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumvale::daemon {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// Whether two names are equal, ASCII letters compared without regard to case (header
// names, methods, tokens such as "chunked").
bool equals_ignoring_case(std::string_view a, std::string_view b);

// The header fields of a request head as it arrived: the request line, header lines
// each ended by CRLF, and the blank line that ends the head (which may be left out).
// Names and values are kept as sent, values without the spaces and tabs around them,
// empty values included, in the order sent. Refused: a line ended by a bare LF, a
// folded line (one starting with a space or tab), a line without a colon or whose
// name is not a token, and a value holding a control character other than a tab.
Result<Headers> read_head_fields(std::string_view head);

// Refuses a body framing the server could read more than one way (the reply is a 400
// whose text is the error's message):
//   - a Content-Length that is not decimal digits only, or too large to be a length;
//   - Content-Length given more than once with different values (the same value
//     repeated is read as one);
//   - Transfer-Encoding other than exactly one "chunked" (letter case aside);
//   - Transfer-Encoding and Content-Length together.
Result<void> check_body_framing(const Headers& headers);

struct HeadLimits {
  std::size_t max_bytes = 64 * 1024;  // the whole head, request line and blank line included
  std::size_t max_fields = 100;       // header lines after the request line
};

// Where a head stands in the bytes received so far.
struct HeadScan {
  enum class State : std::uint8_t { incomplete, complete, too_large };
  State state = State::incomplete;
  std::size_t skipped = 0;  // empty lines before the request line, to be dropped
  std::size_t length = 0;   // complete: the head's bytes after `skipped`, blank line included
};
HeadScan scan_head(std::string_view received, const HeadLimits& limits = {});

enum class BodyFraming : std::uint8_t { none, length, chunked };

struct RequestHead {
  std::string method;
  std::string target;
  int minor_version = 1;  // HTTP/1.<minor_version>
  Headers headers;        // as sent
  BodyFraming framing = BodyFraming::none;
  std::uint64_t content_length = 0;  // framing == length
  bool keep_alive = true;            // what the client asked for (version and Connection)
};

// A refusal of the request before any handler sees it.
struct HeadRefusal {
  int status = 400;
  std::string text;  // the reply body
};

// Reads a complete head (as scan_head delimited it).
std::expected<RequestHead, HeadRefusal> parse_head(std::string_view head);

// Turns the body bytes of one request, as they arrive, into the body as sent.
class BodyDecoder {
 public:
  BodyDecoder() = default;
  BodyDecoder(BodyFraming framing, std::uint64_t content_length);

  // Reads from `in`, appending at most `max_out` body bytes to `out`. Returns how many
  // bytes of `in` were used; the rest belongs to whatever follows (the next request)
  // once done(), or is to be offered again with more bytes after it otherwise.
  std::size_t decode(std::string_view in, std::string& out, std::size_t max_out);

  bool done() const { return state_ == State::done; }
  bool failed() const { return state_ == State::failed; }
  const std::string& error() const { return error_; }
  // Body bytes handed out so far.
  std::uint64_t delivered() const { return delivered_; }

 private:
  enum class State : std::uint8_t { length, size_line, data, data_end, trailers, done, failed };
  std::size_t fail(std::string text, std::size_t used);

  State state_ = State::done;
  std::uint64_t remaining_ = 0;  // of the body (length) or of the current chunk (data)
  std::string line_;             // a size or trailer line read in part
  std::size_t trailer_bytes_ = 0;
  std::uint64_t delivered_ = 0;
  std::string error_;
};

// The longest chunk-size line and trailer section read.
inline constexpr std::size_t kMaxChunkLine = 4096;
inline constexpr std::size_t kMaxTrailerBytes = 64 * 1024;

}  // namespace lumvale::daemon
