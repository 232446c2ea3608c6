// The HTTP client: one thin wrapper over libcurl for a streaming GET. The reply's head
// and body are handed to the caller as they arrive, so a body of any size passes
// through constant memory. TLS peers are always verified, content is never decoded
// ("Accept-Encoding: identity": the bytes delivered are the bytes the server holds),
// and loopback addresses never go through a proxy from the environment. Blocking call,
// run on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace lumvale::utils {

// Why a GET failed; the code of the Error it returns (compare with `==`).
enum class HttpGetFailure {
  connect = 1,  // no connection (refused, unresolved, TLS handshake or verification, connect time-out)
  transport,    // the connection broke or the reply was malformed after the request went out
  aborted,      // a callback of the caller returned false
  stalled,      // nothing arrived for the stall time-out
};

const std::error_category& http_get_category();
std::error_code make_error_code(HttpGetFailure failure);

struct HttpGetRequest {
  std::string url;
  // Extra request headers ("Range", "bytes=100-"). Accept-Encoding is always "identity".
  std::vector<std::pair<std::string, std::string>> headers;
  // Time allowed to connect, including the TLS handshake.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Once connected, the longest wait for the next piece of the reply (head or body);
  // zero: no limit. Nothing bounds the whole transfer.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  bool follow_redirects = true;
};

// The head of the final reply (after any followed redirects).
struct HttpResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed

  // The first value of header `name` (any case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Content-Length, when present and a plain unsigned 64-bit number.
  std::optional<std::uint64_t> content_length() const;
};

// Called once, before any body piece; false stops the transfer (HttpGetFailure::aborted).
using HttpHeadCallback = std::function<bool(const HttpResponseHead& head)>;
// Called for each piece of the body as it arrives; false stops the transfer.
using HttpBodyCallback = std::function<bool(std::string_view piece)>;

// Fetches `request.url`. Succeeds when the whole reply arrived, whatever its status;
// fails with an HttpGetFailure code and a text saying what happened. A failure after
// `on_head` ran leaves the body delivered so far with the caller. An exception thrown by
// a callback stops the transfer and is rethrown here.
Result<void> http_get(const HttpGetRequest& request, const HttpHeadCallback& on_head,
                      const HttpBodyCallback& on_body);

}  // namespace lumvale::utils

template <>
struct std::is_error_code_enum<lumvale::utils::HttpGetFailure> : std::true_type {};
