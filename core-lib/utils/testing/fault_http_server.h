// A small HTTP/1.1 file server on 127.0.0.1 for tests and benchmarks of downloads. It
// serves one body at every path and can be told, request by request, to misbehave:
// ignore Range, answer a fixed status (416 with a Content-Range total, 500, ...), send no
// Content-Length (chunked), close the connection after K body bytes, or stop sending
// after K bytes and hold the connection open (a stall). It records the Range header of
// every request. Header-only; one thread per connection; each response closes its
// connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace lumvale::utils::testing {

// `n` bytes drawn from a seeded generator: a body that is the same on every run.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// How to answer one request.
struct FaultBehaviour {
  bool honour_range = true;                  // false: a Range request gets 200 and the whole body
  int status = 0;                            // not 0: answer this status with an empty body
  std::optional<std::string> content_range;  // sent with `status` when set
  bool send_length = true;                   // false: chunked body, no Content-Length
  std::optional<std::uint64_t> drop_after;   // close after this many body bytes of this response
  std::optional<std::uint64_t>
      stall_after;  // send this many body bytes, then nothing until the client leaves
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::optional<std::string> range;  // the Range header as sent
};

class FaultHttpServer {
 public:
  // Serves `size` bytes where byte i is block[i % block.size()] (a whole file when
  // size == block.size()).
  FaultHttpServer(std::string block, std::uint64_t size) : block_(std::move(block)), size_(size) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  explicit FaultHttpServer(std::string content) : FaultHttpServer(content, content.size()) {}

  ~FaultHttpServer() { stop(); }
  FaultHttpServer(const FaultHttpServer&) = delete;
  FaultHttpServer& operator=(const FaultHttpServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::string url(std::string_view path = "/file.bin") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  // Behaviours used by the next requests, one each, in order; afterwards the default.
  void push(FaultBehaviour behaviour) {
    std::lock_guard lock(mutex_);
    plan_.push_back(std::move(behaviour));
  }
  void set_default(FaultBehaviour behaviour) {
    std::lock_guard lock(mutex_);
    default_ = std::move(behaviour);
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard inner(mutex_);
        open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
        ::close(fd);
      });
    }
  }

  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

  bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  // Body bytes [from, from + count) of the served content, sent straight from the block.
  bool send_body(int fd, std::uint64_t from, std::uint64_t count, bool chunked) {
    const std::uint64_t block = block_.size();
    while (count > 0) {
      std::uint64_t at = from % block;
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({block - at, count, 1u << 20}));
      if (chunked) {
        std::string head = fmt::format("{:x}\r\n", n);
        if (!send_all(fd, head.data(), head.size())) return false;
      }
      if (!send_all(fd, block_.data() + at, n)) return false;
      if (chunked && !send_all(fd, "\r\n", 2)) return false;
      from += n;
      count -= n;
    }
    return true;
  }

  // Waits until the client closes the connection or the server stops.
  void hold(int fd) {
    char buf[256];
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
      }
    }
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
      if (head.size() > 65536) return;
    }
    RecordedRequest req;
    std::string_view rest(head);
    auto line_end = rest.find("\r\n");
    std::string_view first = rest.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    rest.remove_prefix(line_end + 2);
    while (!rest.empty() && !rest.starts_with("\r\n")) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest.remove_prefix(e + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "range") req.range = std::string(value);
    }

    FaultBehaviour b;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      if (!plan_.empty()) {
        b = std::move(plan_.front());
        plan_.pop_front();
      } else {
        b = default_;
      }
    }

    if (b.status != 0) {
      std::string resp =
          fmt::format("HTTP/1.1 {} Status\r\nContent-Length: 0\r\nConnection: close\r\n", b.status);
      if (b.content_range) resp += fmt::format("Content-Range: {}\r\n", *b.content_range);
      resp += "\r\n";
      send_all(fd, resp.data(), resp.size());
      return;
    }

    std::uint64_t from = 0;
    bool partial = false;
    if (req.range && b.honour_range && req.range->starts_with("bytes=")) {
      std::string_view spec = std::string_view(*req.range).substr(6);
      std::uint64_t v = 0;
      bool digits = false;
      for (char c : spec) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        digits = true;
      }
      if (digits) {
        if (v >= size_) {
          std::string resp = fmt::format(
              "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nContent-Range: bytes */{}\r\n"
              "Connection: close\r\n\r\n",
              size_);
          send_all(fd, resp.data(), resp.size());
          return;
        }
        from = v;
        partial = true;
      }
    }
    const std::uint64_t count = size_ - from;
    std::string resp = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    if (partial) resp += fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, size_ - 1, size_);
    if (b.send_length) {
      resp += fmt::format("Content-Length: {}\r\n", count);
    } else {
      resp += "Transfer-Encoding: chunked\r\n";
    }
    resp += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, resp.data(), resp.size())) return;

    std::uint64_t to_send = count;
    if (b.drop_after) to_send = std::min(to_send, *b.drop_after);
    if (b.stall_after) to_send = std::min(to_send, *b.stall_after);
    if (!send_body(fd, from, to_send, !b.send_length)) return;
    if (b.stall_after && to_send < count) {
      hold(fd);
      return;
    }
    if (b.drop_after && to_send < count) return;  // closed mid-body
    if (!b.send_length) send_all(fd, "0\r\n\r\n", 5);
  }

  std::string block_;
  std::uint64_t size_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::deque<FaultBehaviour> plan_;
  FaultBehaviour default_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace lumvale::utils::testing
