#include "core-lib/integrations/whisper_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>

namespace lumvale::integrations::engine_http {

namespace {

std::string os_error(int errnum) { return fmt::format("{} (os error {})", std::strerror(errnum), errnum); }

// Quotes and line breaks cannot stand inside a quoted header parameter.
std::string header_safe(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string make_boundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("----murmel-form-{:016x}{:016x}", rng(), rng());
}

}  // namespace

MultipartFrame multipart_frame(std::string_view boundary, const UploadFile& file, const std::vector<FormField>& fields) {
  MultipartFrame frame;
  frame.before_file = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n", boundary,
      header_safe(file.field_name), header_safe(file.file_name), file.content_type);
  frame.after_file = "\r\n";
  for (const auto& f : fields) {
    frame.after_file +=
        fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, header_safe(f.name), f.value);
  }
  frame.after_file += fmt::format("--{}--\r\n", boundary);
  return frame;
}

Exchange::Exchange(std::function<bool()> stop, std::chrono::milliseconds slice)
    : stop_(std::move(stop)), slice_(slice.count() > 0 ? slice : std::chrono::milliseconds(200)) {}

Exchange::Exchange(Exchange&& other) noexcept
    : stop_(std::move(other.stop_)),
      slice_(other.slice_),
      fd_(std::exchange(other.fd_, -1)),
      buf_(std::move(other.buf_)),
      eof_(other.eof_),
      status_(other.status_),
      headers_(std::move(other.headers_)),
      framing_(other.framing_),
      remaining_(other.remaining_),
      chunk_open_(other.chunk_open_),
      done_(other.done_) {}

Exchange::~Exchange() { close(); }

void Exchange::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Wait> Exchange::wait_fd(short events, Clock::time_point deadline) {
  while (true) {
    if (stop_ && stop_()) return Wait::stopped;
    auto now = Clock::now();
    if (now >= deadline) return Wait::timeout;
    auto left = std::min<Clock::duration>(deadline - now, slice_);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd_, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(ms, 1, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (ready > 0) return Wait::ready;
  }
}

Result<Wait> Exchange::send_bytes(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    LV_ASSIGN_OR_RETURN(Wait w, wait_fd(POLLOUT, deadline), "");
    if (w != Wait::ready) return w;
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE) return fail("broken pipe");
      if (errno == ECONNRESET) return fail("connection reset by peer");
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Wait::ready;
}

Result<Wait> Exchange::post_multipart(std::uint16_t port, std::string_view target, const UploadFile& file,
                                      const std::vector<FormField>& fields, Clock::time_point deadline) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return fail(os_error(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail(fmt::format("error trying to connect: {}", os_error(errno)));
    LV_ASSIGN_OR_RETURN(Wait w, wait_fd(POLLOUT, deadline), "");
    if (w != Wait::ready) return w;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(fmt::format("error trying to connect: {}", os_error(err)));
  }

  const std::string boundary = make_boundary();
  const MultipartFrame frame = multipart_frame(boundary, file, fields);
  const std::uint64_t length = frame.before_file.size() + file.size + frame.after_file.size();
  std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\nConnection: close\r\n"
      "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
      target, port, boundary, length);
  head += frame.before_file;
  LV_ASSIGN_OR_RETURN(Wait w, send_bytes(head, deadline), "");
  if (w != Wait::ready) return w;

  // The file streams from disk; it is never held whole in memory. A file that shrinks
  // while it is sent is padded so the declared length still holds.
  char buffer[4096];
  std::uint64_t left = file.size;
  while (left > 0) {
    ssize_t n = ::read(file.fd, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) return fail(fmt::format("error reading the audio file: {}", os_error(errno)));
      std::memset(buffer, 0, sizeof buffer);
      n = static_cast<ssize_t>(std::min<std::uint64_t>(left, sizeof buffer));
    }
    LV_ASSIGN_OR_RETURN(Wait sent, send_bytes(std::string_view(buffer, static_cast<std::size_t>(n)), deadline), "");
    if (sent != Wait::ready) return sent;
    left -= static_cast<std::uint64_t>(n);
  }
  return send_bytes(frame.after_file, deadline);
}

Result<Wait> Exchange::fill(Clock::time_point deadline) {
  if (eof_) return Wait::ready;
  LV_ASSIGN_OR_RETURN(Wait w, wait_fd(POLLIN, deadline), "");
  if (w != Wait::ready) return w;
  char buffer[16384];
  while (true) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Wait::ready;
      if (errno == ECONNRESET) return fail("connection reset by peer");
      return fail(os_error(errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(buffer, static_cast<std::size_t>(n));
    }
    return Wait::ready;
  }
}

Result<Wait> Exchange::read_head(Clock::time_point deadline) {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (eof_) return fail("connection closed before message completed");
    if (buf_.size() > (1 << 16)) return fail("response head too large");
    LV_ASSIGN_OR_RETURN(Wait w, fill(deadline), "");
    if (w != Wait::ready) return w;
  }
  std::string_view head(buf_.data(), end);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  auto sp = status_line.find(' ');
  if (!status_line.starts_with("HTTP/") || sp == std::string_view::npos || status_line.size() < sp + 4)
    return fail("invalid HTTP status line");
  status_ = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    char c = status_line[i];
    if (c < '0' || c > '9') return fail("invalid HTTP status line");
    status_ = status_ * 10 + (c - '0');
  }
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers_[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  buf_.erase(0, end + 4);
  if (auto te = headers_.find("transfer-encoding"); te != headers_.end() && lower(te->second).find("chunked") != std::string::npos) {
    framing_ = Framing::chunked;
  } else if (auto cl = headers_.find("content-length"); cl != headers_.end()) {
    framing_ = Framing::sized;
    remaining_ = 0;
    for (char c : cl->second) {
      if (c < '0' || c > '9') return fail("invalid content length");
      remaining_ = remaining_ * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (remaining_ == 0) done_ = true;
  } else {
    framing_ = Framing::until_close;
  }
  return Wait::ready;
}

Result<Exchange::Body> Exchange::read_body(std::string& out, Clock::time_point deadline) {
  out.clear();
  auto need_more = [&]() -> Result<std::optional<Body>> {
    if (eof_) return fail("connection closed before message completed");
    LV_ASSIGN_OR_RETURN(Wait w, fill(deadline), "");
    if (w == Wait::timeout) return std::optional<Body>(Body::timeout);
    if (w == Wait::stopped) return std::optional<Body>(Body::stopped);
    return std::optional<Body>();
  };
  while (true) {
    if (done_) return Body::end;
    switch (framing_) {
      case Framing::until_close:
        if (!buf_.empty()) {
          out.swap(buf_);
          buf_.clear();
          return Body::data;
        }
        if (eof_) {
          done_ = true;
          return Body::end;
        }
        break;
      case Framing::sized:
        if (!buf_.empty()) {
          std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf_.size()));
          out.assign(buf_, 0, take);
          buf_.erase(0, take);
          remaining_ -= take;
          if (remaining_ == 0) done_ = true;
          return Body::data;
        }
        break;
      case Framing::chunked:
        if (chunk_open_) {
          if (remaining_ > 0 && !buf_.empty()) {
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf_.size()));
            out.assign(buf_, 0, take);
            buf_.erase(0, take);
            remaining_ -= take;
            return Body::data;
          }
          if (remaining_ == 0 && buf_.size() >= 2) {
            if (buf_.compare(0, 2, "\r\n") != 0) return fail("invalid chunked encoding");
            buf_.erase(0, 2);
            chunk_open_ = false;
            continue;
          }
        } else if (auto e = buf_.find("\r\n"); e != std::string::npos) {
          std::string_view size_line(buf_.data(), e);
          size_line = size_line.substr(0, size_line.find(';'));
          size_line = trim(size_line);
          if (size_line.empty()) return fail("invalid chunked encoding");
          std::uint64_t size = 0;
          for (char c : size_line) {
            int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (v < 0 || size > (UINT64_MAX >> 4)) return fail("invalid chunked encoding");
            size = size * 16 + static_cast<std::uint64_t>(v);
          }
          buf_.erase(0, e + 2);
          if (size == 0) {
            done_ = true;  // trailers, if any, are not read
            return Body::end;
          }
          remaining_ = size;
          chunk_open_ = true;
          continue;
        }
        break;
    }
    LV_ASSIGN_OR_RETURN(auto interrupted, need_more(), "");
    if (interrupted) return *interrupted;
  }
}

std::string Exchange::read_rest(Clock::time_point deadline) {
  std::string all, piece;
  while (true) {
    auto r = read_body(piece, deadline);
    if (!r || *r != Body::data) break;
    all += piece;
    if (all.size() > (1 << 20)) break;
  }
  return all;
}

}  // namespace lumvale::integrations::engine_http
