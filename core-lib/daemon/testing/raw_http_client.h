// A raw HTTP client for tests of the daemon's server: one plain socket to 127.0.0.1, so a
// test can send what a well-behaved client never would and read exactly what came back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace lumvale::daemon::testing {

// Whether `text` holds a whole final response: heads of 1xx responses are skipped; a
// response without a length or chunks lasts until the connection closes.
// After a HEAD request (`head_request`) a response has no body whatever its length says.
inline bool holds_whole_response(std::string_view text, bool head_request = false) {
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  };
  for (;;) {
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string_view::npos || text.size() < 12) return false;
    const std::string head = lower(text.substr(0, head_end + 2));
    const int status = std::atoi(std::string(text.substr(9, 3)).c_str());
    std::string_view rest = text.substr(head_end + 4);
    if (status >= 100 && status < 200) {
      text = rest;
      continue;
    }
    if (head_request || status == 204 || status == 304) return true;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      return rest.size() >= static_cast<std::size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos)
      return rest.find("0\r\n\r\n") != std::string_view::npos &&
             (rest.starts_with("0\r\n\r\n") || rest.find("\r\n0\r\n\r\n") != std::string_view::npos);
    return false;
  }
}

// One raw connection to the server.
class Conn {
 public:
  explicit Conn(std::uint16_t port, std::chrono::seconds receive_timeout = std::chrono::seconds(10)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(receive_timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until the server closes (or the receive time-out); returns all read so far.
  std::string read_all() { return read_until({}); }
  // Reads until one whole final response has arrived (its head, then the body its
  // Content-Length or its chunks give; 1xx responses before it are passed over), or the
  // server closes; returns all read so far. A kept-alive connection then needs no wait
  // for the server's idle time-out.
  std::string read_response(bool head_request = false) {
    char buf[4096];
    while (!holds_whole_response(got_, head_request)) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }
  // Reads on until `needle` (when given) has arrived somewhere in what was read; returns
  // all read so far on this connection.
  std::string read_until(std::string_view needle) {
    char buf[4096];
    while (needle.empty() || got_.find(needle) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

// The status code of a raw response, 0 when there is none.
inline int status_of(const std::string& response) {
  if (response.size() < 12) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

// The body of a raw response: what follows the blank line, empty when there is none.
inline std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Polls `done` until it holds or a generous deadline passes; the last answer decides.
inline bool wait_for(const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

}  // namespace lumvale::daemon::testing
