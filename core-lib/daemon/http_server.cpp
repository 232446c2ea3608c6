#include "core-lib/daemon/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <thread>

#include "core-lib/daemon/route_table.h"
#include "core/log.h"

namespace lumvale::daemon {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::server");
  return l;
}

// The request body as the connection delivers it.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(const httplib::Request& request, const httplib::ContentReader& reader)
      : request_(request), reader_(reader) {
    chunked_ = request.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    if (request.has_header("Content-Length")) {
      std::string text = request.get_header_value("Content-Length");
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size() && !text.empty())
        length_ = n;
      else
        bad_length_ = true;
    } else if (!chunked_) {
      length_ = 0;  // neither a length nor chunks: no body (never read until the close)
    }
  }

  std::optional<std::uint64_t> declared_length() const override {
    if (chunked_) return std::nullopt;
    return length_;
  }

  bool stream(const std::function<bool(std::string_view)>& sink, std::string& error) override {
    if (bad_length_) {
      error = "invalid Content-Length header";
      return false;
    }
    if (!chunked_ && length_ == 0) return true;
    if (request_.method == "DELETE" && chunked_ && !request_.has_header("Content-Length")) {
      // The transport skips such a body instead of reading it.
      error = "chunked DELETE bodies are not read";
      return false;
    }
    if (request_.is_multipart_form_data()) {
      // The transport would split a multipart body into parts, and without a part
      // reader it fails; our routes take the bytes as sent. The request object is the
      // transport's own, not a constant, and nothing reads its content type after this.
      auto& request = const_cast<httplib::Request&>(request_);
      request.headers.erase("Content-Type");
      request.headers.emplace("Content-Type", "application/octet-stream");
    }
    bool sink_stopped = false;
    bool ok = reader_([&](const char* data, std::size_t size) {
      if (sink(std::string_view(data, size))) return true;
      sink_stopped = true;
      return false;
    });
    if (!ok && !sink_stopped) error = "the connection broke off before the whole body arrived";
    return ok;
  }

 private:
  const httplib::Request& request_;
  const httplib::ContentReader& reader_;
  bool chunked_ = false;
  bool bad_length_ = false;
  std::optional<std::uint64_t> length_;
};

// The body of a request whose method the transport never reads a body for (GET and
// the like): it stays on the connection, which closes after the reply. A handler that
// asks for it learns that it was not read rather than getting an empty body.
class UnreadBody final : public BodySource {
 public:
  explicit UnreadBody(const httplib::Request& request) {
    if (request.has_header("Content-Length")) {
      std::string text = request.get_header_value("Content-Length");
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && end == text.data() + text.size()) length_ = n;
    }
  }
  // Whether the request carries a body at all.
  static bool present(const httplib::Request& request) {
    return (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0") ||
           request.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
  }
  std::optional<std::uint64_t> declared_length() const override { return length_; }
  bool stream(const std::function<bool(std::string_view)>&, std::string& error) override {
    error = "a body is not read for this method";
    return false;
  }

 private:
  std::optional<std::uint64_t> length_;
};

class SinkWriter final : public EventStreamWriter {
 public:
  explicit SinkWriter(httplib::DataSink& sink) : sink_(sink) {}
  bool write(std::string_view bytes) override {
    if (!open_) return false;
    if (!sink_.write(bytes.data(), bytes.size())) open_ = false;
    return open_;
  }
  bool open() const { return open_; }

 private:
  httplib::DataSink& sink_;
  bool open_ = true;
};

IncomingRequest incoming(const httplib::Request& req, BodySource* body) {
  IncomingRequest in;
  in.method = req.method;
  in.target = req.target;
  for (const auto& [name, value] : req.headers) {
    // The transport adds the peer's address as pseudo-headers; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
      continue;
    in.headers.push_back({name, value});
  }
  in.body = body;
  return in;
}

void write_reply(const httplib::Request& req, Reply reply, httplib::Response& res) {
  res.status = reply.status;
  for (auto& h : reply.headers) res.set_header(h.name, h.value);
  if (reply.event_stream) {
    if (req.method == "HEAD") {
      res.set_header("Content-Type", reply.content_type);
      return;
    }
    res.set_chunked_content_provider(
        reply.content_type, [producer = std::move(reply.event_stream)](std::size_t, httplib::DataSink& sink) {
          SinkWriter writer(sink);
          try {
            producer(writer);
          } catch (const std::exception& e) {
            LV_ERROR(logger(), "Event stream failed: {}", e.what());
          } catch (...) {
            LV_ERROR(logger(), "Event stream failed");
          }
          if (writer.open()) sink.done();
          return writer.open();
        });
    return;
  }
  if (!reply.content_type.empty())
    res.set_content(std::move(reply.body), reply.content_type);
  else
    res.body = std::move(reply.body);
}

bool has_body_method(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

struct ApiServer::Impl {
  Router router;
  httplib::Server server;
  std::thread thread;
  std::uint16_t port = 0;

  explicit Impl(Router r) : router(std::move(r)) {}
  ~Impl() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

ApiServer::ApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApiServer::~ApiServer() = default;
std::uint16_t ApiServer::port() const { return impl_->port; }

Result<std::unique_ptr<ApiServer>> start_http_server(Router router, std::uint16_t port,
                                                     ServerOptions options) {
  auto impl = std::make_unique<ApiServer::Impl>(std::move(router));
  httplib::Server& server = impl->server;
  Router* routes = &impl->router;
  const std::size_t threads = options.threads;

  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(options.read_timeout);
  // Our router enforces each route's limit; the transport's own must never be lower.
  server.set_payload_max_length(static_cast<std::size_t>(routes->largest_body_limit()));
  // SO_REUSEADDR only: a second process must never share the daemon's port.
  auto listening = std::make_shared<int>(-1);
  server.set_socket_options([listening](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *listening = sock;
  });

  // Requests without a body to stream are answered here in full; the library would
  // otherwise refuse methods it has no handler for with 400 instead of 405.
  server.set_pre_routing_handler([routes](const httplib::Request& req, httplib::Response& res) {
    if (has_body_method(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    std::optional<UnreadBody> body;
    if (UnreadBody::present(req)) body.emplace(req);
    write_reply(req, routes->handle(incoming(req, body ? &*body : nullptr)), res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [routes](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    ConnectionBody body(req, reader);
    write_reply(req, routes->handle(incoming(req, &body)), res);
  };
  // Every path, a decoded line break included (the router matches the raw target).
  const std::string any_path = "[\\s\\S]*";
  server.Post(any_path, with_body);
  server.Put(any_path, with_body);
  server.Patch(any_path, with_body);
  server.Delete(any_path, with_body);

  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) {
    int err = errno;
    if (err != 0) return fail(Error::from_errno(err));
    return fail(Error(fmt::format("could not bind 127.0.0.1:{}", port)));
  }
  // The library listens with a backlog of 5; a burst of connections (the app opening
  // its streams at once) would wait for SYN retries. Listening again raises it.
  if (*listening >= 0) ::listen(*listening, SOMAXCONN);
  impl->port = static_cast<std::uint16_t>(bound);
  impl->router.set_access_policy(AccessPolicy{impl->port, std::move(options.allowed_origins)});

  impl->thread = std::thread([&server] {
    if (!server.listen_after_bind()) {
      LV_ERROR(logger(), "Daemon HTTP server error: {}", "the listening socket failed");
    }
  });
  // Stopping is only possible once the accept loop runs; a caller that stops at once
  // must not find a server that ignores it.
  for (int i = 0; i < 5000 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::make_unique<ApiServer>(std::move(impl));
}

Result<std::unique_ptr<ApiServer>> start_api_server(std::shared_ptr<DaemonState> state, std::uint16_t port,
                                                    ServerOptions options) {
  Router router = build_router();
  router.attach_state(std::move(state));
  return start_http_server(std::move(router), port, std::move(options));
}

}  // namespace lumvale::daemon
