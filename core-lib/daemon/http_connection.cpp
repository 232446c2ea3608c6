#include "core-lib/daemon/http_connection.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio.hpp>
#include <condition_variable>

#include "core/log.h"
#include "platform/system_info.h"

namespace lumvale::daemon {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::server");
  return l;
}

// Body bytes decoded and waiting for the handler at most.
constexpr std::size_t kBodyBuffer = 256 * 1024;
// Bytes read from a socket at a time.
constexpr std::size_t kReadChunk = 16 * 1024;
// An event stream whose client reads slower than events come is not polled while this
// much waits to be written; its subscription falls behind and says so when it catches up.
constexpr std::size_t kStreamBacklog = 1024 * 1024;
// After a reply that closes the connection, what the client still sends is read and
// dropped for this long (up to kLingerBytes), so that closing does not reset the
// connection before the client has read the reply.
constexpr std::chrono::seconds kLinger{2};
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
// A body larger than this hands freed memory back once its request is answered.
constexpr std::uint64_t kLargeBody = 1024 * 1024;
// An event stream's client is listened to for its leaving in reads of this length
// (it has its own keep-alive, so silence from the client is no reason to close).
constexpr auto kStreamReadWait = std::chrono::hours(1);
// A write that makes no progress for this long ends the connection.
constexpr std::chrono::seconds kWriteTimeout{60};

constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {413, "Payload Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

std::string_view reason_phrase(int status) {
  for (const auto& [code, text] : kReasons)
    if (code == status) return text;
  return "Unknown";
}

bool has_body_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Between the connection's I/O thread, which fills it, and the worker running the
// handler, which drains it.
struct BodyChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::string data;  // decoded, not yet taken
  bool started = false;
  bool eof = false;
  bool failed = false;
  bool abandoned = false;  // the handler stopped reading
  std::string error;
  std::uint64_t taken = 0;
};

}  // namespace

// One client connection. Everything but the body channel and `gone_` is touched only
// on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& core, tcp::socket socket)
      : core_(core),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        stream_timer_(socket_.get_executor()),
        write_timer_(socket_.get_executor()) {}

  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->read_head(); });
  }
  // From any thread.
  void close_from_outside() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

 private:
  enum class Phase : std::uint8_t { head, handler, reply, stream, closing, closed };

  // ------------------------------------------------------------ reading

  // The read under way gives up after `timeout`.
  void arm_deadline(Clock::duration timeout) {
    const std::uint64_t generation = read_generation_;
    deadline_.expires_after(timeout);
    deadline_.async_wait([self = shared_from_this(), generation](const ErrorCode& ec) {
      if (ec || !self->reading_ || self->read_generation_ != generation) return;
      self->timed_out_ = true;
      ErrorCode ignored;
      self->socket_.cancel(ignored);
    });
  }

  void start_read(Clock::duration timeout) {
    if (reading_ || phase_ == Phase::closed) return;
    reading_ = true;
    ++read_generation_;
    timed_out_ = false;
    arm_deadline(timeout);
    socket_.async_read_some(
        asio::buffer(read_buffer_),
        [self = shared_from_this()](const ErrorCode& ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(const ErrorCode& ec, std::size_t n) {
    reading_ = false;
    deadline_.cancel();
    if (phase_ == Phase::closed) return;
    if (!ec) {
      if (phase_ == Phase::closing) {
        lingered_ += n;
      } else if (phase_ != Phase::stream) {
        in_.append(read_buffer_.data(), n);
      }
    }
    switch (phase_) {
      case Phase::head:
        if (ec) return close_now();
        return read_head();
      case Phase::handler:
        if (ec) {
          fail_body(timed_out_
                        ? fmt::format("no body bytes arrived for {} s", core_.options.read_timeout.count())
                        : std::string("the connection broke off before the whole body arrived"));
          return;
        }
        return pump_body();
      case Phase::stream:
        // Whatever a stream's client sends is dropped; its leaving ends the stream.
        if (ec && !timed_out_) return close_now();
        return start_read(kStreamReadWait);
      case Phase::closing:
        if (ec || lingered_ > kLingerBytes || Clock::now() >= linger_until_) return close_now();
        return start_read(linger_until_ - Clock::now());
      case Phase::reply:
      case Phase::closed:
        return;
    }
  }

  void read_head() {
    if (phase_ != Phase::head) return;
    const HeadLimits limits{core_.options.max_head_bytes, core_.options.max_header_fields};
    const HeadScan scan = scan_head(in_, limits);
    if (scan.skipped > 0) in_.erase(0, scan.skipped);
    switch (scan.state) {
      case HeadScan::State::too_large:
        in_.clear();
        return reply_and_close(Reply::text(431, "Request Header Fields Too Large"));
      case HeadScan::State::incomplete:
        if (in_.empty() && !head_started_) {
          // Between requests: idle, and the first to go when connections run short.
          core_.set_idle(this, true);
          return start_read(core_.options.idle_timeout);
        }
        if (!head_started_) {
          head_started_ = true;
          head_deadline_ = Clock::now() + core_.options.head_timeout;
          core_.set_idle(this, false);
        }
        if (Clock::now() >= head_deadline_) return close_now();
        return start_read(head_deadline_ - Clock::now());
      case HeadScan::State::complete:
        break;
    }
    core_.set_idle(this, false);
    const std::string head_text = in_.substr(0, scan.length);
    in_.erase(0, scan.length);
    head_started_ = false;
    auto head = parse_head(head_text);
    if (!head) return reply_and_close(Reply::text(head.error().status, std::move(head.error().text)));
    dispatch(std::move(*head));
  }

  // ------------------------------------------------------------ handling

  class ChannelBody final : public BodySource {
   public:
    ChannelBody(std::shared_ptr<Connection> connection, std::shared_ptr<BodyChannel> channel,
                std::optional<std::uint64_t> length)
        : connection_(std::move(connection)), channel_(std::move(channel)), length_(length) {}
    std::optional<std::uint64_t> declared_length() const override { return length_; }
    bool stream(const std::function<bool(std::string_view)>& sink, std::string& error) override {
      BodyChannel& ch = *channel_;
      std::unique_lock lock(ch.mutex);
      if (ch.started) {
        error = "the body was read already";
        return false;
      }
      ch.started = true;
      // Two buffers trade places, so a body of any size costs no allocation per piece.
      const std::size_t buffer =
          static_cast<std::size_t>(std::min<std::uint64_t>(length_.value_or(kBodyBuffer), kBodyBuffer));
      ch.data.reserve(buffer);
      request_more();
      std::string piece;
      piece.reserve(buffer);
      while (true) {
        if (!ch.data.empty()) {
          piece.clear();
          piece.swap(ch.data);
          ch.taken += piece.size();
          lock.unlock();
          request_more();
          const bool more = sink(piece);
          lock.lock();
          if (!more) {
            ch.abandoned = true;
            return false;
          }
          continue;
        }
        if (ch.eof) return true;
        if (ch.failed) {
          error = ch.error;
          return false;
        }
        ch.cv.wait(lock);
      }
    }

   private:
    void request_more() {
      asio::post(connection_->socket_.get_executor(), [c = connection_] { c->pump_body(); });
    }
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<BodyChannel> channel_;
    std::optional<std::uint64_t> length_;
  };

  // The body of a request the transport does not read one for (GET and the like): a
  // handler that asks for it learns that it was not read rather than getting nothing.
  class UnreadBody final : public BodySource {
   public:
    UnreadBody(std::optional<std::uint64_t> length, std::string why)
        : length_(length), why_(std::move(why)) {}
    std::optional<std::uint64_t> declared_length() const override { return length_; }
    bool stream(const std::function<bool(std::string_view)>&, std::string& error) override {
      error = why_;
      return false;
    }

   private:
    std::optional<std::uint64_t> length_;
    std::string why_;
  };

  void dispatch(RequestHead head) {
    phase_ = Phase::handler;
    keep_alive_ = head.keep_alive;
    head_method_ = head.method == "HEAD";
    expect_continue_ = false;
    continue_sent_ = false;
    for (const auto& h : head.headers)
      if (equals_ignoring_case(h.name, "Expect") && equals_ignoring_case(h.value, "100-continue"))
        expect_continue_ = head.minor_version >= 1;
    decoder_ = BodyDecoder(head.framing, head.content_length);
    channel_ = std::make_shared<BodyChannel>();
    const BodyFraming framing = head.framing;
    const std::string method = head.method;
    const std::string target = head.target;

    auto job = [self = shared_from_this(), head = std::move(head), channel = channel_]() mutable {
      std::optional<std::uint64_t> length;
      if (head.framing == BodyFraming::length) length = head.content_length;
      IncomingRequest in;
      in.method = std::move(head.method);
      in.target = std::move(head.target);
      in.headers = std::move(head.headers);
      std::optional<ChannelBody> body;
      std::optional<UnreadBody> unread;
      if (head.framing != BodyFraming::none) {
        if (!has_body_method(in.method)) {
          unread.emplace(length, "a body is not read for this method");
          in.body = &*unread;
        } else if (in.method == "DELETE" && head.framing == BodyFraming::chunked) {
          unread.emplace(length, "chunked DELETE bodies are not read");
          in.body = &*unread;
        } else {
          body.emplace(self, channel, length);
          in.body = &*body;
        }
      }
      Reply reply = self->core_.router.handle(in);
      bool large = false;
      {
        std::lock_guard lock(channel->mutex);
        large = channel->taken > kLargeBody;
      }
      body.reset();
      if (large) platform::release_free_memory();
      asio::post(self->socket_.get_executor(),
                 [self, reply = std::move(reply)]() mutable { self->on_reply(std::move(reply)); });
    };
    // A handler that never waits runs right here; the rest go to the worker pool (a
    // body is read on a worker too: its bytes arrive through this thread).
    if (framing == BodyFraming::none && core_.router.runs_on_io(method, target)) {
      job();
      return;
    }
    // A server on its way down takes no new requests.
    if (!core_.workers->post(std::move(job))) close_now();
  }

  // Fills the body channel from what was received, reading more while there is room.
  void pump_body() {
    if (phase_ != Phase::handler || !channel_) return;
    BodyChannel& ch = *channel_;
    std::unique_lock lock(ch.mutex);
    if (!ch.started || ch.eof || ch.failed || ch.abandoned) return;
    if (expect_continue_ && !continue_sent_ && !decoder_.done()) {
      // The client waits for word that its body is wanted.
      continue_sent_ = true;
      lock.unlock();
      out_ += "HTTP/1.1 100 Continue\r\n\r\n";
      flush();
      lock.lock();
    }
    while (true) {
      if (decoder_.done()) {
        ch.eof = true;
        ch.cv.notify_all();
        return;
      }
      if (decoder_.failed()) {
        ch.failed = true;
        ch.error = decoder_.error();
        ch.cv.notify_all();
        return;
      }
      const std::size_t room = ch.data.size() < kBodyBuffer ? kBodyBuffer - ch.data.size() : 0;
      if (room == 0) return;
      if (in_.empty()) break;
      const std::size_t used = decoder_.decode(in_, ch.data, room);
      in_.erase(0, used);
      ch.cv.notify_all();
      if (used == 0 && !decoder_.done() && !decoder_.failed()) break;
    }
    lock.unlock();
    start_read(core_.options.read_timeout);
  }

  void fail_body(std::string why) {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    if (channel_->eof || channel_->failed) return;
    channel_->failed = true;
    channel_->error = std::move(why);
    channel_->cv.notify_all();
  }

  // ------------------------------------------------------------ replying

  static void append_head(std::string& out, const Reply& reply) {
    fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
    for (const auto& h : reply.headers)
      fmt::format_to(std::back_inserter(out), "{}: {}\r\n", h.name, h.value);
    if (!reply.content_type.empty())
      fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\n", reply.content_type);
  }

  void on_reply(Reply reply) {
    if (phase_ != Phase::handler) {
      if (reply.event_source) reply.event_source->close();
      return;
    }
    fail_body("the reply was sent before the body was read");  // a worker still reading stops
    channel_.reset();
    phase_ = Phase::reply;
    const bool streaming = static_cast<bool>(reply.event_source) || static_cast<bool>(reply.event_stream);
    close_after_write_ = !keep_alive_ || !decoder_.done() || core_.stopping.load();
    if (streaming && !head_method_) return start_stream(std::move(reply));
    if (reply.event_source) reply.event_source->close();

    append_head(out_, reply);
    const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
    if (streaming) {
      close_after_write_ = true;
    } else if (!bodiless) {
      fmt::format_to(std::back_inserter(out_), "Content-Length: {}\r\n", reply.body.size());
    }
    if (close_after_write_) out_ += "Connection: close\r\n";
    out_ += "\r\n";
    if (!head_method_ && !bodiless && !streaming) out_ += reply.body;
    flush();
  }

  void reply_and_close(Reply reply) {
    phase_ = Phase::reply;
    core_.set_idle(this, false);
    close_after_write_ = true;
    head_method_ = false;
    append_head(out_, reply);
    fmt::format_to(std::back_inserter(out_), "Content-Length: {}\r\nConnection: close\r\n\r\n",
                   reply.body.size());
    out_ += reply.body;
    flush();
  }

  void flush() {
    if (write_in_flight_ || out_.empty() || phase_ == Phase::closed) return;
    writing_.swap(out_);
    out_.clear();
    write_in_flight_ = true;
    // A client that stops reading is let go rather than kept with its reply.
    const std::uint64_t generation = ++write_generation_;
    write_timer_.expires_after(kWriteTimeout);
    write_timer_.async_wait([self = shared_from_this(), generation](const ErrorCode& ec) {
      if (ec || !self->write_in_flight_ || self->write_generation_ != generation) return;
      self->close_now();
    });
    asio::async_write(
        socket_, asio::buffer(writing_),
        [self = shared_from_this()](const ErrorCode& ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(const ErrorCode& ec) {
    write_in_flight_ = false;
    write_timer_.cancel();
    writing_.clear();
    if (phase_ == Phase::closed) return;
    if (ec) return close_now();
    if (!out_.empty()) return flush();
    if (phase_ == Phase::stream) {
      if (stream_ended_) return begin_close();
      return poll_stream();
    }
    if (phase_ != Phase::reply) return;
    if (close_after_write_) return begin_close();
    // The next request; pipelined bytes may be here already.
    phase_ = Phase::head;
    read_head();
  }

  // ------------------------------------------------------------ event streams

  // Writes the stream's bytes as chunks into the connection's output.
  class ChunkWriter final : public EventStreamWriter {
   public:
    explicit ChunkWriter(Connection& c) : c_(c) {}
    bool write(std::string_view bytes) override {
      if (c_.gone_.load()) return false;
      c_.append_chunk(bytes);
      return true;
    }

   private:
    Connection& c_;
  };

  // Writes from a producer's own thread, waiting while the client is behind.
  class BlockingWriter final : public EventStreamWriter {
   public:
    explicit BlockingWriter(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
    bool write(std::string_view bytes) override {
      while (!c_->gone_.load() && c_->backlog_.load() > kStreamBacklog)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (c_->gone_.load()) return false;
      c_->backlog_ += bytes.size();
      asio::post(c_->socket_.get_executor(), [c = c_, bytes = std::string(bytes)] {
        c->backlog_ -= bytes.size();
        if (c->phase_ != Phase::stream) return;
        c->append_chunk(bytes);
        c->flush();
      });
      return true;
    }

   private:
    std::shared_ptr<Connection> c_;
  };

  void append_chunk(std::string_view bytes) {
    if (bytes.empty()) return;
    fmt::format_to(std::back_inserter(out_), "{:x}\r\n", bytes.size());
    out_.append(bytes);
    out_ += "\r\n";
  }

  void start_stream(Reply reply) {
    phase_ = Phase::stream;
    append_head(out_, reply);
    out_ += "Transfer-Encoding: chunked\r\n\r\n";
    flush();
    // What the client sends from now on is dropped; a read finds out when it leaves.
    in_.clear();
    start_read(kStreamReadWait);
    if (reply.event_source) {
      source_ = std::move(reply.event_source);
      std::weak_ptr<Connection> weak = weak_from_this();
      source_->start([weak] {
        if (auto c = weak.lock()) asio::post(c->socket_.get_executor(), [c] { c->poll_stream(); });
      });
      poll_stream();
      return;
    }
    if (core_.stopping.load()) return close_now();  // no new threads on the way down
    auto producer = std::move(reply.event_stream);
    core_.spawn_stream_thread([self = shared_from_this(), producer = std::move(producer)] {
      BlockingWriter writer(self);
      try {
        producer(writer);
      } catch (const std::exception& e) {
        LV_ERROR(logger(), "Event stream failed: {}", e.what());
      } catch (...) {
        LV_ERROR(logger(), "Event stream failed");
      }
      asio::post(self->socket_.get_executor(), [self] { self->end_stream(); });
    });
  }

  void poll_stream() {
    if (phase_ != Phase::stream || !source_) return;
    if (out_.size() + writing_.size() > kStreamBacklog) return;  // polled again once written
    ChunkWriter writer(*this);
    const auto next = source_->poll(writer);
    if (gone_.load()) return;
    flush();
    const std::uint64_t generation = ++stream_generation_;
    stream_timer_.expires_at(next);
    stream_timer_.async_wait([self = shared_from_this(), generation](const ErrorCode& ec) {
      if (ec || self->stream_generation_ != generation) return;
      self->poll_stream();
    });
  }

  void end_stream() {
    if (phase_ != Phase::stream) return;
    stream_ended_ = true;
    out_ += "0\r\n\r\n";
    if (write_in_flight_) return;  // on_written closes
    flush();
  }

  // ------------------------------------------------------------ closing

  // Stops sending, then reads and drops what still comes for a moment before closing.
  void begin_close() {
    if (phase_ == Phase::closed) return;
    if (source_) std::exchange(source_, nullptr)->close();
    phase_ = Phase::closing;
    gone_.store(true);
    fail_body("the connection closed");
    ErrorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    linger_until_ = Clock::now() + kLinger;
    lingered_ = 0;
    in_.clear();
    if (reading_)
      arm_deadline(kLinger);
    else
      start_read(kLinger);
  }

  void close_now() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    gone_.store(true);
    if (source_) std::exchange(source_, nullptr)->close();
    fail_body("the connection broke off before the whole body arrived");
    deadline_.cancel();
    stream_timer_.cancel();
    write_timer_.cancel();
    ErrorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    in_.clear();
    core_.forget(this);
  }

  ServerCore& core_;
  tcp::socket socket_;
  asio::steady_timer deadline_;
  asio::steady_timer stream_timer_;
  asio::steady_timer write_timer_;
  std::uint64_t write_generation_ = 0;
  std::array<char, kReadChunk> read_buffer_{};
  std::string in_;
  Phase phase_ = Phase::head;
  bool reading_ = false;
  bool timed_out_ = false;
  std::uint64_t read_generation_ = 0;
  bool head_started_ = false;
  Clock::time_point head_deadline_{};
  // The request being served.
  bool keep_alive_ = true;
  bool head_method_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  BodyDecoder decoder_;
  std::shared_ptr<BodyChannel> channel_;
  // Output.
  std::string out_;
  std::string writing_;
  bool write_in_flight_ = false;
  bool close_after_write_ = false;
  // Event streams.
  std::shared_ptr<EventStreamSource> source_;
  std::uint64_t stream_generation_ = 0;
  bool stream_ended_ = false;
  std::atomic<bool> gone_{false};
  std::atomic<std::size_t> backlog_{0};
  // Closing.
  Clock::time_point linger_until_{};
  std::size_t lingered_ = 0;
};

bool ServerCore::admit(const std::shared_ptr<Connection>& connection) {
  std::shared_ptr<Connection> evict;
  {
    std::lock_guard lock(connections_mutex_);
    if (connections_.size() >= options.max_connections) {
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second.connection.expired())
          it = connections_.erase(it);
        else
          ++it;
      }
    }
    if (connections_.size() >= options.max_connections) {
      const Connection* oldest = nullptr;
      Clock::time_point since{};
      for (const auto& [key, entry] : connections_) {
        if (!entry.idle_since) continue;
        if (oldest == nullptr || *entry.idle_since < since) {
          oldest = key;
          since = *entry.idle_since;
        }
      }
      if (oldest == nullptr) return false;
      evict = connections_[oldest].connection.lock();
      connections_.erase(oldest);
    }
    connections_.emplace(connection.get(), Entry{connection, std::nullopt});
  }
  if (evict) evict->close_from_outside();
  return true;
}

ServerCore::ServerCore(Router r, ServerOptions o)
    : router(std::move(r)),
      options(std::move(o)),
      io(1) {}

boost::asio::io_context& ServerCore::next_context() {
  const std::size_t n = next_context_.fetch_add(1, std::memory_order_relaxed) % (more_io.size() + 1);
  return n == 0 ? io : *more_io[n - 1];
}

void ServerCore::serve(tcp::socket socket) {
  ErrorCode ignored;
  if (stopping.load()) {
    socket.close(ignored);
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  if (admit(connection))
    connection->start();
  else
    connection->close_from_outside();
}

void ServerCore::close_all() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto& [key, entry] : connections_)
      if (auto c = entry.connection.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) c->close_from_outside();
}

void ServerCore::forget(const Connection* connection) {
  std::lock_guard lock(connections_mutex_);
  connections_.erase(connection);
}

void ServerCore::set_idle(const Connection* connection, bool idle) {
  std::lock_guard lock(connections_mutex_);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  if (!idle)
    it->second.idle_since.reset();
  else if (!it->second.idle_since)
    it->second.idle_since = Clock::now();
}

void ServerCore::spawn_stream_thread(std::function<void()> body) {
  std::lock_guard lock(stream_threads_mutex_);
  for (auto it = stream_threads_.begin(); it != stream_threads_.end();) {
    if (it->first->load()) {
      it->second.join();
      it = stream_threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  stream_threads_.emplace_back(done, std::thread([body = std::move(body), done] {
                                 body();
                                 done->store(true);
                               }));
}

void ServerCore::join_stream_threads() {
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> threads;
  {
    std::lock_guard lock(stream_threads_mutex_);
    threads.swap(stream_threads_);
  }
  for (auto& [done, thread] : threads) thread.join();
}

}  // namespace lumvale::daemon
