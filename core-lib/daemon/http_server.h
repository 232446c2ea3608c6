// The daemon's HTTP transport: a server on 127.0.0.1 only that hands every request to
// the Router and writes its Reply back, event streams included.
//
// Threads: a few I/O threads serve every connection without ever waiting on one;
// route handlers (which may block on the index, on files, on a body still arriving)
// run on a fixed pool of worker threads while their connection waits for the reply.
// An event stream given as an EventStreamSource costs a connection and a queue, no
// thread: the source wakes the transport when it has something to send and is polled
// again when its keep-alive is due. (A blocking EventStreamProducer still gets a thread
// of its own for as long as it runs.)
//
// Connections: kept alive between requests; pipelined requests are answered in order.
// A body the handler did not read to its end (refused, or never asked for) stays
// behind on its connection: it is never read as the next request, the connection
// closes after the reply instead (what follows is read and dropped for a moment, so
// the client sees the reply rather than a reset).
//
// Heads: read as they arrived, so the router sees header fields exactly as sent (an
// empty Origin stays an Origin). A head that does not read one way only, or whose body
// framing could be read more than one way (see check_body_framing), is answered 400
// before any handler runs; a head over the limits is answered 431 and the connection
// closed without reading another request from it.
//
// Bodies: read only when the handler asks for them, through a small buffer the I/O
// thread fills as the handler drains it, so an upload of any size costs the same memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core-lib/daemon/request_reader.h"
#include "core-lib/daemon/router.h"
#include "core/error.h"

namespace lumvale::daemon {

struct ServerOptions {
  // `Origin` values let through besides requests that carry none.
  std::vector<std::string> allowed_origins;
  // Threads serving connections, and threads running route handlers.
  std::size_t io_threads = 4;
  std::size_t worker_threads = 16;
  // The whole head must arrive within this time of its first byte.
  std::chrono::seconds head_timeout{10};
  // How long a body may pause between bytes while the handler waits for it; a body
  // that stalls longer is refused as broken off.
  std::chrono::seconds read_timeout{10};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::seconds idle_timeout{30};
  // Heads larger than this, or with more header lines, are answered 431.
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_header_fields = 100;
  // Open connections at most; at the cap the one idle the longest is closed to make
  // room, and a new connection is refused when none is idle. Event streams are never
  // idle and never time out while their client stays.
  std::size_t max_connections = 4096;
};

// A running server. Destroying it stops accepting, closes every connection (event
// streams end, bodies still awaited fail), lets the handlers under way finish and
// joins the threads; the daemon keeps it for the life of the process.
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

// Binds 127.0.0.1:`port` (0: any free port), starts serving `router` on the server's
// threads and returns with connections being accepted. A bind failure is returned with the
// system's text; serving failures later are logged ("Daemon HTTP server error: ...").
Result<std::unique_ptr<ApiServer>> start_http_server(Router router, std::uint16_t port,
                                                     ServerOptions options = {});

// The daemon's API: the router of the route table with `state` attached, served on
// `port` as above.
Result<std::unique_ptr<ApiServer>> start_api_server(std::shared_ptr<DaemonState> state, std::uint16_t port,
                                                    ServerOptions options = {});

}  // namespace lumvale::daemon
