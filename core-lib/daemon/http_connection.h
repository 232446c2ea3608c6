// One connection of the daemon's HTTP transport, from its first byte to its close, and
// what all connections of a server share. Only http_server.cpp uses this: the rest of
// the daemon sees ApiServer.
//
// A connection reads a head, hands the request to a worker, and waits for the reply
// without holding a thread; while the handler runs, the body is read only as the
// handler drains it. Then the reply is written and the next request read (kept
// alive), or the connection closes. Event streams stay open until their client leaves
// or the server stops.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core-lib/daemon/http_server.h"
#include "core-lib/daemon/router.h"
#include "core-lib/daemon/worker_pool.h"

namespace lumvale::daemon {

class Connection;

// What all connections of a server share.
struct ServerCore {
  using Clock = std::chrono::steady_clock;

  ServerCore(Router r, ServerOptions o);

  Router router;
  ServerOptions options;
  // One context per I/O thread: a connection lives on one of them, so its work never
  // wakes another I/O thread. `io` is the first; it also runs the acceptor.
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::io_context>> more_io;
  // The context of the next accepted connection, taken in turn.
  boost::asio::io_context& next_context();
  std::unique_ptr<WorkerPool> workers;
  std::atomic<bool> stopping{false};

  // Takes an accepted socket and serves it. At the connection cap the connection idle
  // the longest is closed to make room; without an idle one the new one is closed.
  void serve(boost::asio::ip::tcp::socket socket);
  // Closes every open connection (from any thread).
  void close_all();
  // Joins the threads of blocking event-stream producers (after close_all).
  void join_stream_threads();

  // For connections.
  void forget(const Connection* connection);
  void set_idle(const Connection* connection, bool idle);
  void spawn_stream_thread(std::function<void()> body);

 private:
  bool admit(const std::shared_ptr<Connection>& connection);

  struct Entry {
    std::weak_ptr<Connection> connection;
    std::optional<Clock::time_point> idle_since;
  };
  std::mutex connections_mutex_;
  std::unordered_map<const Connection*, Entry> connections_;
  std::atomic<std::size_t> next_context_{0};
  std::mutex stream_threads_mutex_;
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> stream_threads_;
};

}  // namespace lumvale::daemon
