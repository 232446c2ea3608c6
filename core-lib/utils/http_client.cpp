#include "core-lib/utils/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"

namespace lumvale::utils {

namespace {

using Clock = std::chrono::steady_clock;

// Large reads keep a fast stream at a few system calls per megabyte.
constexpr long kReceiveBufferSize = 512 * 1024;
constexpr long kMaxRedirects = 20;
// Loopback is reached directly even when the environment names a proxy.
constexpr const char* kNoProxy = "localhost,127.0.0.1,::1";

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("lumvale::utils::http_client");
  return instance;
}

class HttpGetCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "http_get"; }
  std::string message(int value) const override {
    switch (static_cast<HttpGetFailure>(value)) {
      case HttpGetFailure::connect:
        return "could not connect";
      case HttpGetFailure::transport:
        return "transfer failed";
      case HttpGetFailure::aborted:
        return "stopped by the receiver";
      case HttpGetFailure::stalled:
        return "stalled";
    }
    return "unknown HTTP failure";
  }
};

Result<void> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK)
    return fail(fmt::format("Failed to initialise libcurl: {}", curl_easy_strerror(code)));
  return {};
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One transfer's state, shared with libcurl's C callbacks. Nothing may throw through
// them: a caller's exception is kept and rethrown once libcurl has returned.
class Transfer {
 public:
  Transfer(const HttpGetRequest& request, const HttpHeadCallback& on_head, const HttpBodyCallback& on_body)
      : request_(request), on_head_(on_head), on_body_(on_body) {}

  Result<void> run();

 private:
  static std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    return static_cast<Transfer*>(self)->on_header_line(std::string_view(data, size * count)) ? size * count
                                                                                              : 0;
  }
  static std::size_t body_cb(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    return static_cast<Transfer*>(self)->on_body_piece(std::string_view(data, size * count)) ? size * count
                                                                                             : 0;
  }
  static int prereq_cb(void* self, char*, char*, int, int) noexcept {
    auto* t = static_cast<Transfer*>(self);
    t->connected_ = true;
    t->request_sent_ = true;
    t->last_activity_ = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  bool on_header_line(std::string_view line) noexcept;
  bool on_body_piece(std::string_view piece) noexcept;
  bool deliver_head() noexcept;
  // Runs one of the caller's callbacks, which may throw or ask to stop: false (and the
  // transfer marked aborted, any exception kept for the caller) when it did.
  template <class Call>
  bool call_receiver(Call&& call) noexcept {
    try {
      if (call()) return true;
    } catch (...) {
      exception_ = std::current_exception();
    }
    aborted_ = true;
    return false;
  }
  bool stalled(Clock::time_point now) const {
    return connected_ && request_.stall_timeout.count() > 0 && now - last_activity_ >= request_.stall_timeout;
  }
  Result<void> failure(HttpGetFailure kind, std::string text) const {
    return fail(Error(std::move(text), make_error_code(kind)));
  }

  const HttpGetRequest& request_;
  const HttpHeadCallback& on_head_;
  const HttpBodyCallback& on_body_;

  HttpResponseHead head_;
  bool head_delivered_ = false;
  bool aborted_ = false;
  bool connected_ = false;     // a connection has been up: the stall clock runs
  bool request_sent_ = false;  // the current request (the last redirect's) has its connection
  std::exception_ptr exception_;
  Clock::time_point last_activity_;
  char error_text_[CURL_ERROR_SIZE] = {};
};

bool Transfer::on_header_line(std::string_view line) noexcept {
  last_activity_ = Clock::now();
  if (head_delivered_) return true;  // trailers of a chunked body
  if (line.starts_with("HTTP/")) {
    head_ = HttpResponseHead{};
    // "HTTP/1.1 206 Partial Content" or "HTTP/2 200"
    auto sp = line.find(' ');
    std::string_view code = sp == std::string_view::npos ? std::string_view{} : trim(line.substr(sp + 1));
    int status = 0;
    for (std::size_t i = 0; i < code.size() && i < 3; ++i) {
      if (code[i] < '0' || code[i] > '9') {
        status = 0;
        break;
      }
      status = status * 10 + (code[i] - '0');
    }
    head_.status = status;
    return true;
  }
  std::string_view content = trim(line);
  if (!content.empty()) {
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return true;
    try {
      head_.headers.emplace_back(std::string(trim(content.substr(0, colon))),
                                 std::string(trim(content.substr(colon + 1))));
    } catch (...) {
      exception_ = std::current_exception();
      aborted_ = true;
      return false;
    }
    return true;
  }
  // The blank line that ends a head. Interim replies and redirects libcurl follows are
  // not the caller's reply.
  if (head_.status >= 100 && head_.status < 200) return true;
  if (request_.follow_redirects && head_.status >= 300 && head_.status < 400) {
    if (auto location = head_.header("Location"); location && !location->empty()) {
      request_sent_ = false;  // the next request may need a connection of its own
      return true;
    }
  }
  return deliver_head();
}

bool Transfer::deliver_head() noexcept {
  head_delivered_ = true;
  return call_receiver([&] { return !on_head_ || on_head_(head_); });
}

bool Transfer::on_body_piece(std::string_view piece) noexcept {
  last_activity_ = Clock::now();
  if (!head_delivered_ && !deliver_head()) return false;
  return call_receiver([&] { return !on_body_ || on_body_(piece); });
}

Result<void> Transfer::run() {
  LV_RETURN_IF_ERROR(global_init(), "");
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("Failed to create an HTTP transfer");

  curl_slist* raw_list = curl_slist_append(nullptr, "Accept-Encoding: identity");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);
  for (const auto& [name, value] : request_.headers) {
    const std::string line = fmt::format("{}: {}", name, value);
    raw_list = curl_slist_append(header_list.get(), line.c_str());
    if (!raw_list) return fail("Failed to build the request headers");
  }
  if (!header_list) return fail("Failed to build the request headers");

  CURL* h = easy.get();
  const auto connect_ms = std::max<std::int64_t>(1, request_.connect_timeout.count());
  bool ok = curl_easy_setopt(h, CURLOPT_URL, request_.url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  // A request that starts on https never follows a redirect down to plain http.
  const bool secure = request_.url.rfind("https://", 0) == 0;
  ok = ok && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request_.follow_redirects ? 1L : 0L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                              static_cast<long>(std::min<std::int64_t>(
                                  connect_ms, std::numeric_limits<long>::max()))) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOPROXY, kNoProxy) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::header_cb) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_HEADERDATA, this) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::body_cb) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, this) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Transfer::prereq_cb) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_PREREQDATA, this) == CURLE_OK;
  ok = ok && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text_) == CURLE_OK;
  if (!ok) return fail("Failed to set up an HTTP transfer");

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("Failed to start an HTTP transfer");
  // The multi interface lets this loop watch for a stall at the time-out's own precision
  // (libcurl's low-speed limit counts whole seconds).
  last_activity_ = Clock::now();
  bool stall = false;
  std::optional<std::string> multi_error;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) break;
    const auto now = Clock::now();
    if (stalled(now)) {
      stall = true;
      break;
    }
    long wait_ms = 1000;
    if (connected_ && request_.stall_timeout.count() > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(request_.stall_timeout - (now - last_activity_));
      wait_ms = std::clamp<long>(static_cast<long>(left.count()), 1, wait_ms);
    }
    long curl_wait = -1;
    if (curl_multi_timeout(multi.get(), &curl_wait) == CURLM_OK && curl_wait >= 0)
      wait_ms = std::min(wait_ms, curl_wait);
    if (wait_ms > 0) {
      if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
          mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
    }
  }

  CURLcode code = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), h);

  if (exception_) std::rethrow_exception(exception_);
  if (aborted_) return failure(HttpGetFailure::aborted, "Transfer stopped by the receiver");
  if (stall) {
    return failure(HttpGetFailure::stalled,
                   fmt::format("Transfer stalled: no data for {} ms", request_.stall_timeout.count()));
  }
  if (multi_error)
    return failure(HttpGetFailure::transport, fmt::format("Transfer failed: {}", *multi_error));
  if (code != CURLE_OK) {
    const std::string detail = error_text_[0] != '\0' ? std::string(error_text_) : curl_easy_strerror(code);
    // Before the connection was up (or before a redirect's new one was) nothing was asked.
    const bool connect_failure = !request_sent_ && !head_delivered_;
    LV_DEBUG(logger(), "GET {} failed ({}): {}", request_.url, static_cast<int>(code), detail);
    return failure(connect_failure ? HttpGetFailure::connect : HttpGetFailure::transport,
                   fmt::format("{}: {}", connect_failure ? "Could not connect" : "Transfer failed", detail));
  }
  if (!head_delivered_) {
    // A reply without a final head (a redirect that was not followed to its end).
    if (!deliver_head()) {
      if (exception_) std::rethrow_exception(exception_);
      return failure(HttpGetFailure::aborted, "Transfer stopped by the receiver");
    }
  }
  return {};
}

}  // namespace

const std::error_category& http_get_category() {
  static const HttpGetCategory category;
  return category;
}

std::error_code make_error_code(HttpGetFailure failure) {
  return {static_cast<int>(failure), http_get_category()};
}

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponseHead::content_length() const {
  auto v = header("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<void> http_get(const HttpGetRequest& request, const HttpHeadCallback& on_head,
                      const HttpBodyCallback& on_body) {
  Transfer transfer(request, on_head, on_body);
  return transfer.run();
}

}  // namespace lumvale::utils
