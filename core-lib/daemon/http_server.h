// The daemon's HTTP transport: a server on 127.0.0.1 only that hands every request to
// the Router and writes its Reply back, event streams included.
//
// Threads: every connection is served start to end by one thread of a fixed pool of
// kServerThreads. Open event streams and long polls each hold a thread for as long as
// they last, so the pool is sized well above what the app keeps open at once (64
// streams plus 64 long polls) with room left for quick requests; a connection that
// finds every thread busy waits in the queue rather than being refused.
//
// Connections: one request per connection. A refused or unread request body stays
// behind on its connection, and closing the connection after the reply is the only
// way to keep it from being read as the next request; on loopback a new connection
// costs next to nothing.
//
// Heads: the transport alters header fields as it parses them (values percent-decoded,
// empty ones and lines ended by a bare LF dropped), so the router is handed the head
// as it arrived on the connection instead: an empty Origin stays an Origin. A head
// that does not read one way only, or whose body framing could be read more than one
// way (see check_body_framing), is answered 400 before any handler runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core-lib/daemon/router.h"
#include "core/error.h"

namespace lumvale::daemon {

inline constexpr std::size_t kServerThreads = 160;

struct ServerOptions {
  // `Origin` values let through besides requests that carry none.
  std::vector<std::string> allowed_origins;
  std::size_t threads = kServerThreads;
  // How long a connection may stay silent while its request is being read; a body that
  // stalls longer is refused as broken off.
  std::chrono::seconds read_timeout{5};
};

// A running server. Destroying it stops accepting, waits for the requests in flight
// (event streams end once their client has gone) and joins the threads; the daemon
// keeps it for the life of the process.
class ApiServer {
 public:
  struct Impl;
  explicit ApiServer(std::unique_ptr<Impl> impl);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // The port bound (the one the system chose when 0 was asked for).
  std::uint16_t port() const;

 private:
  std::unique_ptr<Impl> impl_;
};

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

// Binds 127.0.0.1:`port` (0: any free port), starts serving `router` on its own thread
// and returns once connections are being accepted. A bind failure is returned with the
// system's text; serving failures later are logged ("Daemon HTTP server error: ...").
Result<std::unique_ptr<ApiServer>> start_http_server(Router router, std::uint16_t port,
                                                     ServerOptions options = {});

// The daemon's API: the router of the route table with `state` attached, served on
// `port` as above.
Result<std::unique_ptr<ApiServer>> start_api_server(std::shared_ptr<DaemonState> state, std::uint16_t port,
                                                    ServerOptions options = {});

}  // namespace lumvale::daemon
