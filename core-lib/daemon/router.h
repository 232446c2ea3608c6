// The daemon's router: it matches a request against the route rows, answers what no
// handler should see (a foreign Host or Origin, unknown paths, wrong methods), keeps
// the in-flight table up to date, and hands the handler a RequestContext through
// which it reads path parameters, the query string, headers and the body.
//
// Matching: a path is compared segment by segment, exactly (a trailing "/" makes a
// different path). A segment written ":name" in a pattern matches one non-empty
// request segment; a fixed segment is always tried before a parameter at the same
// place, so "/listen/pending" never reaches "/listen/:id".
//
// Replies before any handler: 403 for a Host other than 127.0.0.1:<port> or
// localhost:<port> (a missing one included) and for an Origin that is not allowed,
// an empty one included (DNS rebinding and cross-site requests against a loopback
// daemon); a request without Origin passes. Headers are compared as sent: the
// transport hands them over unaltered, empty values kept. 404 with an
// empty body when no pattern matches; 405 with `Allow` when the method is not the
// route's. HEAD runs the GET handler; the transport leaves the body out.
//
// The router knows no transport: the server adapter turns each connection request
// into an IncomingRequest and the Reply back into bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-lib/daemon/request_body.h"
#include "core-lib/daemon/request_reader.h"

namespace lumvale::daemon {

struct DaemonState;

enum class Method : std::uint8_t { GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS };

std::string_view method_text(Method method);
std::optional<Method> parse_method(std::string_view text);

// The first value of a header, its name compared without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Writes a server-sent event stream. Every write says whether the client is still
// there: once one returns false the client has gone, and the producer should let go of
// whatever feeds it (a bus subscription) and return.
class EventStreamWriter {
 public:
  virtual ~EventStreamWriter() = default;
  // Raw bytes of the stream; false once the client is gone.
  virtual bool write(std::string_view bytes) = 0;
  // "event: <event>\n" (left out when empty), one "data: " line per line of `data`, "\n".
  bool send(std::string_view event, std::string_view data);
  // ": <text>\n\n", a line clients ignore: a keep-alive that also finds out whether
  // an idle client is still there.
  bool send_comment(std::string_view text);
};

// Runs on a thread of its own for as long as the stream lasts. Costs a thread per
// open stream: long-lived streams are better written as an EventStreamSource.
using EventStreamProducer = std::function<void(EventStreamWriter&)>;

// An event stream driven by the transport instead of a thread: the transport calls
// start() once, then poll() whenever the source woke it, at the time the last poll
// asked for, and when its own output has drained; it calls close() once the client
// has gone or the server stops. All calls for one stream come one at a time, never
// from the thread that calls `wake`.
class EventStreamSource {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~EventStreamSource() = default;
  // `wake` may be called from any thread, as often as wanted, also after close().
  virtual void start(std::function<void()> wake) = 0;
  // Writes what is ready now without waiting; returns when to be polled again at the
  // latest (a keep-alive due). A false write means the client has gone: return then.
  virtual TimePoint poll(EventStreamWriter& out) = 0;
  // Lets go of whatever feeds the stream. Called once.
  virtual void close() = 0;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string content_type;  // empty: no Content-Type
  std::string body;
  // Either set: the body is a `text/event-stream`, sent chunked.
  EventStreamProducer event_stream;
  std::shared_ptr<EventStreamSource> event_source;

  static Reply empty(int status);
  // "text/plain; charset=utf-8"
  static Reply text(int status, std::string body);
  // "application/json"; `body` is JSON text already.
  static Reply json(int status, std::string body);
  static Reply events(EventStreamProducer producer);
  static Reply events(std::shared_ptr<EventStreamSource> source);
  // The status and text of a reading failure.
  static Reply failure(const ReadFailure& failure);
};

// What the transport hands the router for one request.
struct IncomingRequest {
  std::string method;  // as sent
  std::string target;  // path and query string, as sent
  Headers headers;
  BodySource* body = nullptr;  // null: no body
};

// One request as its handler sees it.
class RequestContext {
 public:
  RequestContext(const IncomingRequest& request, std::string_view path, std::string_view query,
                 std::vector<std::pair<std::string, std::string>> params, std::uint64_t body_limit,
                 std::shared_ptr<DaemonState> state);

  std::string_view method() const { return request_.method; }
  std::string_view path() const { return path_; }
  std::string_view query() const { return query_; }
  // A parameter of the pattern (":id" is "id"), percent-decoded.
  std::optional<std::string_view> param(std::string_view name) const;
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(request_.headers, name);
  }
  const std::shared_ptr<DaemonState>& state() const { return state_; }
  std::uint64_t body_limit() const { return body_limit_; }

  // The body, read whole up to the route's limit the first time it is asked for.
  ReadResult<std::string> body_bytes();

  // Streams the body into the open file `fd` (written from its current offset) up to
  // the route's limit, never holding more than the transport's buffer in memory.
  // Returns the bytes written. Once only; body_bytes() afterwards fails.
  ReadResult<std::uint64_t> body_to_file(int fd);

  // A JSON record: `read(const json::Reader&, const json::Node&) -> Result<T>`.
  // The content type is checked before any body byte is read.
  template <class T, class ReadRecord>
  ReadResult<T> json_body(ReadRecord&& read) {
    if (!is_json_content_type(header("Content-Type"))) return std::unexpected(wrong_content_type());
    auto bytes = body_bytes();
    if (!bytes) return std::unexpected(bytes.error());
    return read_json_record<T>(*bytes, std::forward<ReadRecord>(read));
  }

  // As json_body, but every failure (no body, another content type, too large,
  // broken or unfitting JSON) gives none and the route carries on without a body.
  template <class T, class ReadRecord>
  std::optional<T> optional_json_body(ReadRecord&& read) {
    auto value = json_body<T>(std::forward<ReadRecord>(read));
    if (!value) return std::nullopt;
    return std::move(*value);
  }

  // Any well-formed JSON value.
  ReadResult<json::Document> json_value_body();

  // The query record: `read(const QueryPairs&) -> Result<T>`.
  template <class T, class ReadQuery>
  ReadResult<T> query_record(ReadQuery&& read) const {
    return read_query_record<T>(query_, std::forward<ReadQuery>(read));
  }

 private:
  const IncomingRequest& request_;
  std::string_view path_;
  std::string_view query_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::uint64_t body_limit_;
  std::shared_ptr<DaemonState> state_;
  std::optional<ReadResult<std::string>> body_;  // once read
};

using Handler = std::function<Reply(RequestContext&)>;

// Where a handler runs. Most handlers may wait (for the index, a file, a child process)
// and run on the server's worker pool. A handler that never waits on anything but a
// short lock (`/status`, `/health`, subscribing a stream) runs on the I/O thread that
// read its request, sparing two thread hand-overs per request.
enum class Lane : std::uint8_t { worker, io };

// One row of a route table.
struct RouteRow {
  Method method;
  std::string path;  // "/listen/:id/audio"
  Handler handler;
  std::uint64_t body_limit = kDefaultBodyLimit;  // for every method of the path
  Lane lane = Lane::worker;
};

// "GET /path": the method, one space, the path without its query ("/" when empty).
std::string request_label(std::string_view method, std::string_view path);

// Requests being served, by request number; the runtime watch reads it.
class InFlightRequests {
 public:
  struct Entry {
    std::uint64_t number;
    std::string label;
    std::chrono::steady_clock::time_point arrived;
  };
  std::uint64_t begin(std::string label);
  void end(std::uint64_t number);
  std::vector<Entry> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

// The process-wide table of the daemon.
InFlightRequests& in_flight_requests();

// Who may talk to the daemon.
struct AccessPolicy {
  std::uint16_t port = 0;                    // the bound port, which the Host header must name
  std::vector<std::string> allowed_origins;  // exact `Origin` values let through; none by default
};

class Router {
 public:
  // Registers the rows in order. A (method, path) pair given twice, a HEAD row, rows of
  // one path with different body limits, and two parameter names at one place are
  // programming errors and abort.
  explicit Router(std::vector<RouteRow> rows, InFlightRequests* in_flight = &in_flight_requests());

  void attach_state(std::shared_ptr<DaemonState> state) { state_ = std::move(state); }
  void set_access_policy(AccessPolicy policy) { policy_ = std::move(policy); }
  const AccessPolicy& access_policy() const { return policy_; }

  // The largest body limit of any route (the transport's own limit must not be lower).
  std::uint64_t largest_body_limit() const;

  // Answers one request. Safe to call from many threads once set up.
  Reply handle(const IncomingRequest& request) const;

  // Whether the handler of this method and target (HEAD: the GET row's) runs on the
  // I/O thread; false when no row matches (the refusal is cheap either way).
  bool runs_on_io(std::string_view method, std::string_view target) const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::pair<Method, Handler>> methods;  // in registration order
    std::vector<std::pair<Method, Lane>> lanes;       // the same order
    std::uint64_t body_limit = kDefaultBodyLimit;
  };
  struct Node {
    std::vector<std::pair<std::string, std::size_t>> fixed;  // segment → node
    std::optional<std::size_t> param;                        // node
    std::string param_name;
    std::optional<std::size_t> route;
  };

  std::optional<Reply> refuse_foreign(const IncomingRequest& request) const;
  std::optional<std::size_t> match(const std::vector<std::string_view>& segments, std::size_t at,
                                   std::size_t node,
                                   std::vector<std::pair<std::string, std::string>>& params) const;
  std::string allow_header(const Route& route) const;
  Reply dispatch(const IncomingRequest& request) const;

  std::vector<Route> routes_;
  std::vector<Node> nodes_;  // nodes_[0] is the root
  std::shared_ptr<DaemonState> state_;
  AccessPolicy policy_;
  InFlightRequests* in_flight_;
};

}  // namespace lumvale::daemon
