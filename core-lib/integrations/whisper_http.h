// The one HTTP exchange of a transcription: a multipart POST to the engine on the
// loopback interface, the file streamed from disk with its length declared up front and
// the form fields in a fixed order, then the reply body read piece by piece.
//
// Written over a plain socket rather than a general HTTP client because the caller must
// be able to look at its preemption flag and its stall deadline while the engine is
// silent, and to drop the connection at once when either fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumvale::integrations::engine_http {

using Clock = std::chrono::steady_clock;

struct FormField {
  std::string name;
  std::string value;
};

struct UploadFile {
  int fd = -1;              // read from its current position, in reads of 4096 bytes
  std::uint64_t size = 0;   // declared up front
  std::string field_name;   // "file"
  std::string file_name;
  std::string content_type;
};

// The multipart body before and after the file's bytes, for a given boundary.
struct MultipartFrame {
  std::string before_file;
  std::string after_file;
};
MultipartFrame multipart_frame(std::string_view boundary, const UploadFile& file, const std::vector<FormField>& fields);

enum class Wait { ready, timeout, stopped };

class Exchange {
 public:
  // `stop` is asked at least every `slice` while waiting; when it answers true the
  // wait ends with Wait::stopped.
  Exchange(std::function<bool()> stop, std::chrono::milliseconds slice);
  Exchange(Exchange&& other) noexcept;
  Exchange& operator=(Exchange&&) = delete;
  ~Exchange();

  // Connects and sends the whole request. The error text is the transport's.
  Result<Wait> post_multipart(std::uint16_t port, std::string_view target, const UploadFile& file,
                              const std::vector<FormField>& fields, Clock::time_point deadline);

  // Reads the status line and headers.
  Result<Wait> read_head(Clock::time_point deadline);
  int status() const { return status_; }

  // The next piece of the body, decoded (chunked or sized or up to the close).
  enum class Body { data, end, timeout, stopped };
  Result<Body> read_body(std::string& out, Clock::time_point deadline);

  // The rest of the body as text (for a refusal); what could be read.
  std::string read_rest(Clock::time_point deadline);

  void close();

 private:
  Result<Wait> wait_fd(short events, Clock::time_point deadline);
  Result<Wait> send_bytes(std::string_view bytes, Clock::time_point deadline);
  // Reads more raw bytes into buf_: ready (some read), timeout, stopped; eof sets eof_.
  Result<Wait> fill(Clock::time_point deadline);

  std::function<bool()> stop_;
  std::chrono::milliseconds slice_;
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
  int status_ = 0;
  std::map<std::string, std::string> headers_;  // names lower-cased
  enum class Framing { sized, chunked, until_close } framing_ = Framing::until_close;
  std::uint64_t remaining_ = 0;  // sized: body bytes left; chunked: bytes left in the current chunk
  bool chunk_open_ = false;      // chunked: inside a chunk's data
  bool done_ = false;
};

}  // namespace lumvale::integrations::engine_http
