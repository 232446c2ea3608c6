#include "core-lib/daemon/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <thread>

#include "core-lib/daemon/route_table.h"
#include "core/log.h"

namespace lumvale::daemon {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::server");
  return l;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_chunked(std::string_view transfer_encoding) { return equals_ignoring_case(transfer_encoding, "chunked"); }

// Where the transport ends a head: at the first line that is only CRLF. Lines end at
// LF, so that is the first "\n\r\n" (the request line always ends in CRLF).
constexpr std::string_view kHeadEnd = "\n\r\n";
// A head longer than the transport's own limits allow (100 lines of 8 KiB) is not kept.
constexpr std::size_t kMaxHeadBytes = 1024 * 1024;

// A connection's socket as the transport's stream: reads and writes wait at most the
// server's time-outs, reads are buffered (the transport reads its head a byte at a
// time), and the head is kept as it arrived.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override { return next_ < filled_ || wait(POLLIN, read_timeout_ms_); }
  // Also false once the peer has closed its side: an event stream learns that its client left.
  bool is_writable() const override { return wait(POLLOUT, write_timeout_ms_) && peer_present(); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (next_ == filled_) {
      if (!wait(POLLIN, read_timeout_ms_)) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      keep_head(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
      next_ = 0;
      filled_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size, filled_ - next_);
    std::memcpy(ptr, buffer_.data() + next_, take);
    next_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_text(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_text(addr, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // The head as it arrived, through its blank line; none when it never ended or was
  // too long to keep.
  std::optional<std::string_view> head() const {
    if (!head_complete_) return std::nullopt;
    return std::string_view(head_);
  }

 private:
  bool wait(short events, int timeout_ms) const {
    pollfd p{sock_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

  bool peer_present() const {
    pollfd p{sock_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;  // nothing to read: nothing says it left
    char c;
    const ssize_t n = ::recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }

  static void address_text(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
      port = ntohs(v4.sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
      port = ntohs(v6.sin6_port);
    }
    ip = text;
  }

  void keep_head(std::string_view bytes) {
    if (head_complete_ || head_too_long_) return;
    const std::size_t from = head_.size() < kHeadEnd.size() ? 0 : head_.size() - (kHeadEnd.size() - 1);
    head_.append(bytes);
    if (const auto end = head_.find(kHeadEnd, from); end != std::string::npos) {
      head_.resize(end + kHeadEnd.size());
      head_complete_ = true;
    } else if (head_.size() > kMaxHeadBytes) {
      head_too_long_ = true;
      head_.clear();
      head_.shrink_to_fit();
    }
  }

  int sock_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  std::array<char, 4096> buffer_{};
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
  std::string head_;
  bool head_complete_ = false;
  bool head_too_long_ = false;
};

// The stream of the connection this thread is serving (each connection is served start
// to end by one thread).
thread_local const ConnectionStream* t_connection = nullptr;

int timeout_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// The library's server, with each connection read through a ConnectionStream so that
// the head the client sent is at hand.
class HeadKeepingServer final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    // One request per connection: wait for it (giving up when the server stops or the
    // keep-alive time passes, as the library does), answer it, close.
    bool served = false;
    if (wait_for_request(sock)) {
      ConnectionStream stream(sock, timeout_ms(read_timeout_sec_, read_timeout_usec_),
                              timeout_ms(write_timeout_sec_, write_timeout_usec_));
      t_connection = &stream;
      bool connection_closed = false;
      served = process_request(stream, /*close_connection=*/true, connection_closed, nullptr);
      t_connection = nullptr;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  bool wait_for_request(socket_t sock) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      pollfd p{sock, POLLIN, 0};
      const int r = ::poll(&p, 1, 10);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }
};

// The request's header fields as sent, or the 400 that refuses them.
std::expected<Headers, Reply> sent_headers() {
  LV_ASSERT(t_connection != nullptr, "requests are read through a ConnectionStream");
  const auto head = t_connection->head();
  if (!head) return std::unexpected(Reply::text(400, "Bad Request: the request head did not arrive whole"));
  auto headers = read_head_fields(*head);
  if (!headers) return std::unexpected(Reply::text(400, "Bad Request: " + headers.error().message()));
  if (auto framing = check_body_framing(*headers); !framing)
    return std::unexpected(Reply::text(400, "Bad Request: " + framing.error().message()));
  return std::move(*headers);
}

// The request body as the connection delivers it.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(const httplib::Request& request, const httplib::ContentReader& reader)
      : request_(request), reader_(reader) {
    // Framing was checked on the head as sent: at most one Transfer-Encoding, and then
    // exactly "chunked", which is the transport's own test.
    chunked_ = is_chunked(request.get_header_value("Transfer-Encoding"));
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
           is_chunked(request.get_header_value("Transfer-Encoding"));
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

IncomingRequest incoming(const httplib::Request& req, Headers headers, BodySource* body) {
  IncomingRequest in;
  in.method = req.method;
  in.target = req.target;
  in.headers = std::move(headers);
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

Result<Headers> read_head_fields(std::string_view head) {
  if (head.ends_with(kHeadEnd)) head.remove_suffix(2);  // the blank line
  Headers out;
  bool request_line = true;
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view{} : head.substr(lf + 1);
    if (!line.ends_with('\r')) return fail("a header line does not end with CRLF");
    line.remove_suffix(1);
    if (request_line) {
      request_line = false;
      continue;
    }
    if (line.empty()) return fail("header lines follow the end of the head");
    if (line.front() == ' ' || line.front() == '\t') return fail("a folded header line");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("a header line without a colon");
    const std::string_view name = line.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
      return fail("a header name that is not a token");
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) return fail("a control character in a header value");
    }
    out.push_back({std::string(name), std::string(value)});
  }
  return out;
}

Result<void> check_body_framing(const Headers& headers) {
  std::optional<std::string_view> length;
  std::size_t encodings = 0;
  std::string_view encoding;
  for (const auto& h : headers) {
    if (equals_ignoring_case(h.name, "Content-Length")) {
      const std::string_view value = h.value;
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          ec != std::errc() || end != value.data() + value.size())
        return fail("invalid Content-Length header");
      if (length && *length != value) return fail("Content-Length given more than once with different values");
      length = value;
    } else if (equals_ignoring_case(h.name, "Transfer-Encoding")) {
      ++encodings;
      encoding = h.value;
    }
  }
  if (encodings > 1 || (encodings == 1 && !is_chunked(encoding)))
    return fail("unsupported Transfer-Encoding (only one \"chunked\" is read)");
  if (encodings == 1 && length) return fail("Transfer-Encoding together with Content-Length");
  return {};
}

struct ApiServer::Impl {
  Router router;
  HeadKeepingServer server;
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
    auto headers = sent_headers();
    if (!headers) {
      write_reply(req, std::move(headers.error()), res);
      return httplib::Server::HandlerResponse::Handled;
    }
    std::optional<UnreadBody> body;
    if (UnreadBody::present(req)) body.emplace(req);
    write_reply(req, routes->handle(incoming(req, std::move(*headers), body ? &*body : nullptr)), res);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto with_body = [routes](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    // Refused before a byte of the body is read; the connection closes after the reply.
    auto headers = sent_headers();
    if (!headers) return write_reply(req, std::move(headers.error()), res);
    ConnectionBody body(req, reader);
    write_reply(req, routes->handle(incoming(req, std::move(*headers), &body)), res);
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
