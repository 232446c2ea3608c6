#include "core-lib/utils/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core-lib/utils/http_client.h"
#include "core/log.h"
#include "core/yaml/scalar.h"

namespace lumvale::utils {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kProgressStep = 2'097'152;  // 2 MiB
constexpr std::size_t kWriteBufferSize = 1u << 20;  // body bytes gathered before a write
constexpr std::string_view kMarkerContent = "downloading";

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("lumvale::utils::downloader");
  return instance;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "<unknown status code>";
  }
}

std::string status_text(int status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// scheme://authority and the request target of a URL.
struct UrlParts {
  std::string scheme;     // lower-case
  std::string authority;  // host[:port], as written
  std::string host;       // without port and brackets, lower-case
  std::string target;     // path and query; "/" when empty
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<UrlParts> split_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return fail(fmt::format("relative URL without a base: {}", url));
  UrlParts p;
  p.scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos)
    return fail(fmt::format("URL with credentials: {}", url));
  if (authority.empty()) return fail(fmt::format("empty host: {}", url));
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(fmt::format("invalid host: {}", url));
  }
  p.authority = std::string(authority);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return fail(fmt::format("invalid IPv6 host: {}", url));
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return fail(fmt::format("empty host: {}", url));
  p.host = lower(host);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  p.target = target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  return p;
}

// Writes all of `n` bytes; a write that accepts nothing counts as an error.
Result<void> write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(Error::from_errno(errno));
    if (w == 0)
      return fail(
          Error(std::string("failed to write whole buffer"), std::make_error_code(std::errc::io_error)));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<void> write_marker(const fs::path& marker) {
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::from_errno(errno));
  auto written = write_all(fd, kMarkerContent.data(), kMarkerContent.size());
  int close_rc = ::close(fd);
  if (!written) return written;
  if (close_rc != 0) return fail(Error::from_errno(errno));
  return {};
}

// Hashes the first `length` bytes of `path` into `hasher`.
Result<void> hash_prefix(const fs::path& path, std::uint64_t length, Sha256& hasher) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::vector<char> buf(kWriteBufferSize);
  std::uint64_t left = length;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(Error::from_errno(e));
    }
    if (n == 0) break;
    hasher.update(buf.data(), static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (left != 0) return fail(fmt::format("file ended {} bytes short", left));
  return {};
}

// Hashes written buffers on a thread of its own, so the digest (slower than loopback
// networking on machines without SHA instructions) overlaps the transfer instead of
// adding to it. A fixed pool of buffers bounds the memory; when all are waiting to be
// hashed, the transfer waits.
class BackgroundHasher {
 public:
  static constexpr int kBuffers = 4;

  explicit BackgroundHasher(Sha256& sha) : sha_(sha) {
    for (int i = 0; i < kBuffers; ++i) {
      auto b = std::make_unique<std::vector<char>>();
      b->reserve(kWriteBufferSize);
      free_.push_back(std::move(b));
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~BackgroundHasher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  // An empty buffer to fill (waits while every buffer is queued for hashing).
  std::unique_ptr<std::vector<char>> take_free() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // Queues a written buffer for hashing; it returns to the pool afterwards.
  void hash(std::unique_ptr<std::vector<char>> full) {
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(full));
    }
    changed_.notify_all();
  }
  // Waits until every queued buffer is in the digest.
  void drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_.empty() && !busy_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
      if (queued_.empty()) return;  // stopping with nothing left
      auto b = std::move(queued_.front());
      queued_.pop_front();
      busy_ = true;
      lock.unlock();
      sha_.update(b->data(), b->size());
      b->clear();
      lock.lock();
      busy_ = false;
      free_.push_back(std::move(b));
      changed_.notify_all();
    }
  }

  Sha256& sha_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<std::vector<char>>> free_;
  std::deque<std::unique_ptr<std::vector<char>>> queued_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Why an attempt failed, beyond its error: a digest mismatch deletes the file, so the
// final message must not promise a partial file to resume.
struct AttemptError {
  Error error;
  bool file_discarded = false;
};

class Attempt {
 public:
  Attempt(const DownloadSettings& settings, std::string_view url, const fs::path& destination,
          const fs::path& marker, const DownloadProgress& progress, const DownloadCheck& check)
      : settings_(settings),
        url_(url),
        destination_(destination),
        marker_(marker),
        progress_(progress),
        check_(check) {}

  ~Attempt() { close_file(); }

  std::expected<void, AttemptError> run();

 private:
  std::expected<void, AttemptError> failed(Error e, bool discarded = false) {
    return std::unexpected(AttemptError{std::move(e), discarded});
  }

  // Headers seen: decides what to do with the body. False stops the transfer; the
  // reason is in outcome_.
  bool on_response(const HttpResponseHead& response);
  bool on_piece(const char* data, std::size_t size);
  Result<void> flush();
  void close_file() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  std::expected<void, AttemptError> verify_digest();

  const DownloadSettings& settings_;
  std::string_view url_;
  const fs::path& destination_;
  const fs::path& marker_;
  const DownloadProgress& progress_;
  const DownloadCheck& check_;

  std::uint64_t offset_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
  std::uint64_t last_report_ = 0;
  bool complete_without_body_ = false;                        // 416 whose total equals what is on disk
  std::optional<std::expected<void, AttemptError>> outcome_;  // set when on_response stops
  std::optional<Error> body_error_;
  int fd_ = -1;
  std::unique_ptr<std::vector<char>> buffer_;  // body bytes not yet written
  std::optional<Sha256> hasher_;
  std::optional<BackgroundHasher> background_;  // feeds hasher_ while the body streams
};

bool Attempt::on_response(const HttpResponseHead& response) {
  const int status = response.status;
  std::optional<std::uint64_t> range_total;
  if (auto value = response.header("Content-Range")) range_total = detail::content_range_total(*value);

  if (status == 416) {
    if (range_total && *range_total > 0 && *range_total == offset_) {
      LV_INFO(logger(), "Server says the range starts at the end: the {} bytes on disk are the whole file",
              offset_);
      complete_without_body_ = true;
      outcome_ = std::expected<void, AttemptError>{};
      return false;
    }
    LV_WARN(logger(), "Server rejected resume range, restarting download from scratch");
    std::error_code ec;
    fs::remove(destination_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      outcome_ = failed(
          Error(fmt::format("{} is in use by another process ({}), so it cannot be downloaded again yet",
                            destination_.string(), ec.message())));
    } else {
      outcome_ = failed(Error("Range not satisfiable; restarting from byte 0"));
    }
    return false;
  }
  if (status >= 400 && status <= 599) {
    outcome_ = failed(Error(fmt::format("HTTP status {} for url ({})", status_text(status), url_)));
    return false;
  }

  const bool resumed = offset_ > 0 && status == 206;
  if (offset_ > 0 && status != 206) {
    LV_WARN(logger(), "Server ignored Range request (status {}), restarting from byte 0",
            status_text(status));
  }

  const std::optional<std::uint64_t> length = response.content_length();

  std::uint64_t start = 0;
  std::optional<std::uint64_t> total;
  if (resumed) {
    start = offset_;
    if (range_total) {
      total = range_total;
    } else if (length) {
      total = offset_ + *length;
    }
  } else {
    total = length;
  }
  if (!total || *total == 0) {
    outcome_ = failed(Error(
        fmt::format("Failed to determine total size from '{}' \u2014 cannot verify completeness", url_)));
    return false;
  }
  total_ = *total;

  if (auto r = write_marker(marker_); !r) {
    outcome_ = failed(std::move(r.error()).add_context("Failed to create downloading marker"));
    return false;
  }
  if (resumed) {
    fd_ = ::open(destination_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) {
      outcome_ = failed(Error::from_errno(errno).add_context(
          fmt::format("Failed to open {} for resume", yaml::debug_quoted(destination_.native()))));
      return false;
    }
  } else {
    fd_ = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      outcome_ = failed(Error::from_errno(errno).add_context(
          fmt::format("Failed to create file {}", yaml::debug_quoted(destination_.native()))));
      return false;
    }
    if (hasher_) hasher_->reset();  // the bytes on disk no longer count
  }
  downloaded_ = start;
  last_report_ = start;
  if (hasher_) {
    background_.emplace(*hasher_);
    buffer_ = background_->take_free();
  } else {
    buffer_ = std::make_unique<std::vector<char>>();
    buffer_->reserve(kWriteBufferSize);
  }
  return true;
}

Result<void> Attempt::flush() {
  if (!buffer_ || buffer_->empty()) return {};
  auto r = write_all(fd_, buffer_->data(), buffer_->size());
  if (background_) {
    background_->hash(std::move(buffer_));
    buffer_ = background_->take_free();
  } else {
    buffer_->clear();
  }
  if (!r)
    return fail(std::move(r.error()).add_context(
        fmt::format("Error while writing to file {}", yaml::debug_quoted(destination_.native()))));
  return {};
}

bool Attempt::on_piece(const char* data, std::size_t size) {
  if (fd_ < 0) return false;
  // Gather pieces into whole buffers: the file sees large writes, and the hasher gets
  // buffers it owns while the next one fills.
  downloaded_ += size;
  while (size > 0) {
    const std::size_t n = std::min(size, kWriteBufferSize - buffer_->size());
    buffer_->insert(buffer_->end(), data, data + n);
    data += n;
    size -= n;
    if (buffer_->size() == kWriteBufferSize) {
      if (auto r = flush(); !r) {
        body_error_ = std::move(r.error());
        return false;
      }
    }
  }
  if (downloaded_ > last_report_ + kProgressStep) {
    if (progress_) progress_(downloaded_, total_);
    last_report_ = downloaded_;
  }
  return true;
}

std::expected<void, AttemptError> Attempt::verify_digest() {
  if (!hasher_ || !check_.sha256) return {};
  if (background_) background_->drain();
  const Sha256Digest got = hasher_->finish();
  if (got == *check_.sha256) return {};
  std::error_code ec;
  fs::remove(destination_, ec);
  fs::remove(marker_, ec);
  return failed(Error(fmt::format("SHA-256 of {} is {}, expected {}; the file was deleted",
                                  yaml::debug_quoted(destination_.native()), sha256_hex(got),
                                  sha256_hex(*check_.sha256))),
                true);
}

std::expected<void, AttemptError> Attempt::run() {
  std::error_code ec;
  offset_ = 0;
  if (fs::exists(marker_, ec)) {
    auto size = fs::file_size(destination_, ec);
    offset_ = ec ? 0 : static_cast<std::uint64_t>(size);
  }

  if (check_.sha256) {
    hasher_.emplace();
    if (offset_ > 0) {
      if (auto r = hash_prefix(destination_, offset_, *hasher_); !r) {
        return failed(std::move(r.error()).add_context(fmt::format(
            "Failed to read {} to check its SHA-256", yaml::debug_quoted(destination_.native()))));
      }
    }
  }

  auto parts = split_url(url_);
  if (!parts) return failed(std::move(parts.error()).add_context("builder error"));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return failed(Error(fmt::format("builder error: URL scheme is not allowed: {}", url_)));
  }

  const auto options = settings_.client ? settings_.client : std::make_shared<const HttpClientOptions>();
  HttpGetRequest request{.url = std::string(url_),
                         .headers = {},
                         .connect_timeout = options->connect_timeout,
                         .stall_timeout = settings_.stall_timeout,
                         .follow_redirects = options->follow_redirects};
  if (offset_ > 0) {
    LV_INFO(logger(), "Resuming download at byte {}", offset_);
    request.headers.emplace_back("Range", fmt::format("bytes={}-", offset_));
  }

  auto result = http_get(
      request, [this](const HttpResponseHead& head) { return on_response(head); },
      [this](std::string_view piece) { return on_piece(piece.data(), piece.size()); });

  if (outcome_) {
    if (!complete_without_body_) return std::move(*outcome_);
    if (hasher_) {
      if (auto v = verify_digest(); !v) return v;
    }
    if (progress_) progress_(offset_, offset_);
    fs::remove(marker_, ec);
    return {};
  }

  if (fd_ < 0) {
    // No response handled: a transport error before the headers.
    return failed(Error(fmt::format("error sending request for url ({}): {}", url_,
                                    result ? std::string("no reply") : result.error().message())));
  }

  // Whatever happened to the stream, the bytes received so far belong in the file.
  if (auto r = flush(); !r && !body_error_) body_error_ = std::move(r.error());
  if (body_error_) return failed(std::move(*body_error_));

  if (!result) {
    const std::error_code why = result.error().code();
    if (why == HttpGetFailure::stalled) {
      return failed(
          Error(fmt::format("Download stalled: no data for {}s at {}/{} bytes",
                            std::chrono::duration_cast<std::chrono::seconds>(settings_.stall_timeout).count(),
                            downloaded_, total_)));
    }
    if (why != HttpGetFailure::transport) {
      return failed(Error(result.error().message()).add_context("Error while downloading file"));
    }
    // A connection closed before the announced length: the early-end check below says so.
    LV_DEBUG(logger(), "Transfer of {} broke at {}/{} bytes: {}", url_, downloaded_, total_,
             result.error().message());
  }

  if (::fsync(fd_) != 0) {
    int e = errno;
    close_file();
    return failed(Error::from_errno(e));
  }
  close_file();

  if (downloaded_ != total_) {
    return failed(Error(fmt::format("Download ended early: {} of {} bytes", downloaded_, total_)));
  }
  auto length = fs::file_size(destination_, ec);
  if (ec) return failed(Error::from_code(ec));
  if (length != total_) {
    return failed(Error(fmt::format("Downloaded file is {} bytes, expected {}", length, total_)));
  }
  if (auto v = verify_digest(); !v) return v;
  if (progress_) progress_(downloaded_, length);
  if (fs::remove(marker_, ec); ec) {
    LV_WARN(logger(), "Failed to remove downloading marker: {}", ec.message());
  }
  LV_INFO(logger(), "Download complete: {}", yaml::debug_quoted(destination_.native()));
  return {};
}

}  // namespace

// --- SHA-256 ---

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  LV_ASSERT(state_->ctx != nullptr, "EVP_MD_CTX_new");
  reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::reset() {
  int ok = EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  LV_ASSERT(ok == 1, "EVP_DigestInit_ex(sha256)");
}

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  int ok = EVP_DigestUpdate(state_->ctx, data, size);
  LV_ASSERT(ok == 1, "EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  int ok = EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  LV_ASSERT(ok == 1 && len == out.size(), "EVP_DigestFinal_ex");
  reset();
  return out;
}

Result<Sha256Digest> parse_sha256_hex(std::string_view hex) {
  if (hex.size() != 64)
    return fail(fmt::format("a SHA-256 digest is 64 hexadecimal digits, got {} characters", hex.size()));
  Sha256Digest out{};
  for (std::size_t i = 0; i < 64; ++i) {
    char c = hex[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return fail(fmt::format("a SHA-256 digest is 64 hexadecimal digits, found '{}'", c));
    }
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return out;
}

std::string sha256_hex(const Sha256Digest& digest) {
  std::string out;
  out.reserve(64);
  for (auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

Result<Sha256Digest> sha256_of_file(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return fail(Error::from_code(ec));
  Sha256 hasher;
  LV_RETURN_IF_ERROR(hash_prefix(path, size, hasher), "");
  return hasher.finish();
}

// --- settings ---

DownloadSettings DownloadSettings::defaults() {
  DownloadSettings s;
  s.client = std::make_shared<const HttpClientOptions>();
  return s;
}

DownloadSettings DownloadSettings::with_retries(std::uint32_t attempts,
                                                std::chrono::milliseconds base_delay) const {
  DownloadSettings s = *this;
  s.max_attempts = attempts == 0 ? 1 : attempts;
  s.retry_base_delay = base_delay;
  return s;
}

DownloadSettings new_resumable_downloader() { return DownloadSettings::defaults(); }

fs::path downloading_marker_path(const fs::path& destination) {
  fs::path marker = destination;
  marker += ".downloading";
  return marker;
}

Result<void> check_download_url(std::string_view url) {
  auto parts = split_url(url);
  if (!parts)
    return fail(std::move(parts.error()).add_context(fmt::format("Refusing download address {}", url)));
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" &&
      (parts->host == "127.0.0.1" || parts->host == "localhost" || parts->host == "::1")) {
    return {};
  }
  return fail(fmt::format(
      "Refusing download address {}: only https is accepted (plain http only on 127.0.0.1 or localhost)",
      url));
}

namespace detail {

std::optional<std::uint64_t> content_range_total(std::string_view value) {
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return std::nullopt;
  }
  auto slash = value.rfind('/');
  std::string_view t = slash == std::string_view::npos ? value : value.substr(slash + 1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace detail

// --- the call ---

Result<void> download_resumable(const DownloadSettings& settings, std::string_view url, fs::path destination,
                                DownloadProgress progress, const DownloadCheck& check) {
  LV_INFO(logger(), "Downloading from {} to {}", url, yaml::debug_quoted(destination.native()));
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(Error::from_code(ec));
  }
  const fs::path marker = downloading_marker_path(destination);

  std::optional<AttemptError> last;
  for (std::uint32_t attempt = 1; attempt <= settings.max_attempts; ++attempt) {
    Attempt one(settings, url, destination, marker, progress, check);
    auto r = one.run();
    if (r) return {};
    LV_WARN(logger(), "Download attempt {}/{} failed for {}: {}", attempt, settings.max_attempts, url,
            r.error().error.display());
    last = std::move(r.error());
    if (attempt < settings.max_attempts) {
      const std::uint32_t exponent = attempt - 1;
      const std::uint64_t factor = exponent >= 32 ? 4'294'967'295ull : (1ull << exponent);
      const auto base = settings.retry_base_delay.count();
      const auto cap = std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(factor);
      const auto wait =
          base > cap ? std::numeric_limits<std::int64_t>::max() : base * static_cast<std::int64_t>(factor);
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
  }

  Error error = last ? std::move(last->error) : Error("Download failed");
  if (last && last->file_discarded) {
    return fail(std::move(error).add_context(fmt::format(
        "Download of {} failed after {} attempts (the file did not match its pinned SHA-256 and was deleted)",
        url, settings.max_attempts)));
  }
  return fail(std::move(error).add_context(
      fmt::format("Download of {} failed after {} attempts (partial file kept at {} for resume)", url,
                  settings.max_attempts, yaml::debug_quoted(destination.native()))));
}

}  // namespace lumvale::utils
