#include "core-lib/daemon/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "core/log.h"

namespace lumvale::daemon {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::router");
  return l;
}

constexpr std::pair<Method, std::string_view> kMethods[] = {
    {Method::GET, "GET"},     {Method::HEAD, "HEAD"},     {Method::POST, "POST"},       {Method::PUT, "PUT"},
    {Method::PATCH, "PATCH"}, {Method::DELETE, "DELETE"}, {Method::OPTIONS, "OPTIONS"},
};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes of a path segment; anything else as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Reply refusal(int status, std::string text, std::string_view why) {
  LV_TRACE(logger(), "rejecting request: {} {} {}", why, status, text);
  return Reply::text(status, std::move(text));
}

}  // namespace

std::string_view method_text(Method method) {
  for (const auto& [m, text] : kMethods)
    if (m == method) return text;
  return "GET";
}

std::optional<Method> parse_method(std::string_view text) {
  for (const auto& [m, name] : kMethods)
    if (name == text) return m;
  return std::nullopt;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equals_ignoring_case(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// ---------------------------------------------------------------- event streams

bool EventStreamWriter::send(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 16);
  if (!event.empty()) fmt::format_to(std::back_inserter(out), "event: {}\n", event);
  // Every line of the data gets its own "data:" field; the client joins them again.
  while (true) {
    auto nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fmt::format_to(std::back_inserter(out), "data: {}\n", line);
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += '\n';
  return write(out);
}

bool EventStreamWriter::send_comment(std::string_view text) { return write(fmt::format(": {}\n\n", text)); }

// ---------------------------------------------------------------- replies

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

namespace {

// The head every event stream is sent with.
Reply event_stream_head() {
  Reply r;
  r.status = 200;
  r.content_type = "text/event-stream";
  r.headers.push_back({"Cache-Control", "no-cache"});
  return r;
}

}  // namespace

Reply Reply::events(EventStreamProducer producer) {
  Reply r = event_stream_head();
  r.event_stream = std::move(producer);
  return r;
}

Reply Reply::events(std::shared_ptr<EventStreamSource> source) {
  Reply r = event_stream_head();
  r.event_source = std::move(source);
  return r;
}

Reply Reply::failure(const ReadFailure& failure) {
  LV_TRACE(logger(), "rejecting request: {} {} {}", static_cast<int>(failure.kind), failure.status,
           failure.text);
  return text(failure.status, failure.text);
}

// ---------------------------------------------------------------- request context

RequestContext::RequestContext(const IncomingRequest& request, std::string_view path, std::string_view query,
                               std::vector<std::pair<std::string, std::string>> params,
                               std::uint64_t body_limit, std::shared_ptr<DaemonState> state)
    : request_(request),
      path_(path),
      query_(query),
      params_(std::move(params)),
      body_limit_(body_limit),
      state_(std::move(state)) {}

std::optional<std::string_view> RequestContext::param(std::string_view name) const {
  for (const auto& [key, value] : params_)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

ReadResult<std::string> RequestContext::body_bytes() {
  if (!body_) {
    if (request_.body == nullptr)
      body_.emplace(std::string{});
    else
      body_.emplace(read_limited_body(*request_.body, body_limit_));
  }
  return *body_;
}

ReadResult<std::uint64_t> RequestContext::body_to_file(int fd) {
  if (body_) return std::unexpected(body_unreadable("the body was read already"));
  body_.emplace(std::unexpected(body_unreadable("the body was streamed to a file")));
  if (request_.body == nullptr) return 0;
  return write_limited_body_to_file(*request_.body, body_limit_, fd);
}

ReadResult<json::Document> RequestContext::json_value_body() {
  if (!is_json_content_type(header("Content-Type"))) return std::unexpected(wrong_content_type());
  auto bytes = body_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  return parse_json_body(*bytes);
}

// ---------------------------------------------------------------- request tracking

std::string request_label(std::string_view method, std::string_view path) {
  return fmt::format("{} {}", method, path.empty() ? std::string_view("/") : path);
}

std::uint64_t InFlightRequests::begin(std::string label) {
  auto arrived = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::uint64_t number = next_++;
  entries_.emplace(number, Entry{number, std::move(label), arrived});
  return number;
}

void InFlightRequests::end(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  entries_.erase(number);
}

std::vector<InFlightRequests::Entry> InFlightRequests::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> out;
  out.reserve(entries_.size());
  for (const auto& [number, entry] : entries_) out.push_back(entry);
  return out;
}

InFlightRequests& in_flight_requests() {
  static InFlightRequests table;
  return table;
}

// ---------------------------------------------------------------- router

Router::Router(std::vector<RouteRow> rows, InFlightRequests* in_flight) : in_flight_(in_flight) {
  LV_ASSERT(in_flight_ != nullptr, "the router needs an in-flight table");
  nodes_.emplace_back();
  for (auto& row : rows) {
    LV_ASSERT(row.method != Method::HEAD, "HEAD is answered by the GET handler; it has no rows");
    LV_ASSERT(!row.path.empty() && row.path.front() == '/', "a route path starts with /");
    LV_ASSERT(static_cast<bool>(row.handler), "a route row needs a handler");
    std::size_t node = 0;
    for (std::string_view segment : split_path(row.path)) {
      if (segment.starts_with(':')) {
        std::string name(segment.substr(1));
        LV_ASSERT(!name.empty(), "a path parameter needs a name");
        if (!nodes_[node].param) {
          nodes_[node].param = nodes_.size();
          nodes_[node].param_name = name;
          nodes_.emplace_back();
        }
        LV_ASSERT(nodes_[node].param_name == name, "two parameter names at one place of a path");
        node = *nodes_[node].param;
      } else {
        auto& fixed = nodes_[node].fixed;
        auto it = std::find_if(fixed.begin(), fixed.end(), [&](const auto& f) { return f.first == segment; });
        if (it != fixed.end()) {
          node = it->second;
        } else {
          std::size_t next = nodes_.size();
          nodes_[node].fixed.emplace_back(std::string(segment), next);
          nodes_.emplace_back();
          node = next;
        }
      }
    }
    if (!nodes_[node].route) {
      nodes_[node].route = routes_.size();
      routes_.push_back(Route{row.path, {}, {}, row.body_limit});
    }
    Route& route = routes_[*nodes_[node].route];
    LV_ASSERT(route.body_limit == row.body_limit, "rows of one path carry different body limits");
    for (const auto& [method, handler] : route.methods)
      LV_ASSERT(method != row.method, "a (method, path) pair is registered twice");
    route.methods.emplace_back(row.method, std::move(row.handler));
    route.lanes.emplace_back(row.method, row.lane);
  }
}

std::uint64_t Router::largest_body_limit() const {
  std::uint64_t largest = kDefaultBodyLimit;
  for (const auto& r : routes_) largest = std::max(largest, r.body_limit);
  return largest;
}

std::optional<std::size_t> Router::match(const std::vector<std::string_view>& segments, std::size_t at,
                                         std::size_t node,
                                         std::vector<std::pair<std::string, std::string>>& params) const {
  const Node& n = nodes_[node];
  if (at == segments.size()) return n.route;
  std::string_view segment = segments[at];
  for (const auto& [fixed, next] : n.fixed) {
    if (fixed != segment) continue;
    if (auto found = match(segments, at + 1, next, params)) return found;
    break;
  }
  if (n.param && !segment.empty()) {
    params.emplace_back(n.param_name, percent_decode(segment));
    if (auto found = match(segments, at + 1, *n.param, params)) return found;
    params.pop_back();
  }
  return std::nullopt;
}

std::optional<Reply> Router::refuse_foreign(const IncomingRequest& request) const {
  // Exactly one Host, naming the loopback address or localhost with the bound port:
  // a page served from another name that resolves here must not reach the daemon.
  std::size_t hosts = 0;
  std::string_view host;
  for (const auto& h : request.headers) {
    if (!equals_ignoring_case(h.name, "Host")) continue;
    ++hosts;
    host = h.value;
  }
  const std::string port = std::to_string(policy_.port);
  bool host_ok = hosts == 1 && (equals_ignoring_case(host, "127.0.0.1:" + port) ||
                                equals_ignoring_case(host, "localhost:" + port));
  if (!host_ok) return refusal(403, "Forbidden: unexpected Host header", "foreign host");
  // Only a request without any Origin passes unasked. An Origin that is there but
  // empty (or white space) names no page and is refused like a foreign one, so is
  // every Origin of a request that carries several.
  for (const auto& h : request.headers) {
    if (!equals_ignoring_case(h.name, "Origin")) continue;
    const bool blank = h.value.find_first_not_of(" \t") == std::string::npos;
    bool allowed = !blank && std::find(policy_.allowed_origins.begin(), policy_.allowed_origins.end(),
                                       h.value) != policy_.allowed_origins.end();
    if (!allowed) return refusal(403, "Forbidden: cross-origin request refused", "foreign origin");
  }
  return std::nullopt;
}

std::string Router::allow_header(const Route& route) const {
  std::string out;
  for (const auto& [method, handler] : route.methods) {
    if (!out.empty()) out += ',';
    out += method_text(method);
    if (method == Method::GET) out += ",HEAD";
  }
  return out;
}

Reply Router::handle(const IncomingRequest& request) const {
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  const std::uint64_t number = in_flight_->begin(request_label(request.method, path));
  struct Done {
    InFlightRequests* table;
    std::uint64_t number;
    ~Done() { table->end(number); }
  } done{in_flight_, number};
  try {
    return dispatch(request);
  } catch (const std::exception& e) {
    LV_ERROR(logger(), "Request handler failed: {} {}: {}", request.method, path, e.what());
  } catch (...) {
    LV_ERROR(logger(), "Request handler failed: {} {}", request.method, path);
  }
  return Reply::empty(500);
}

bool Router::runs_on_io(std::string_view method_text, std::string_view target) const {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() != '/') return false;
  auto method = parse_method(method_text);
  if (!method) return false;
  if (*method == Method::HEAD) method = Method::GET;
  std::vector<std::pair<std::string, std::string>> params;
  const auto found = match(split_path(path), 0, 0, params);
  if (!found) return false;
  for (const auto& [m, lane] : routes_[*found].lanes)
    if (m == *method) return lane == Lane::io;
  return false;
}

Reply Router::dispatch(const IncomingRequest& request) const {
  if (auto refused = refuse_foreign(request)) return std::move(*refused);

  std::string_view target = request.target;
  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  if (path.empty() || path.front() != '/') {
    LV_TRACE(logger(), "rejecting request: no route {}", path);
    return Reply::empty(404);
  }

  std::vector<std::pair<std::string, std::string>> params;
  auto found = match(split_path(path), 0, 0, params);
  if (!found) {
    LV_TRACE(logger(), "rejecting request: no route {}", path);
    return Reply::empty(404);
  }
  const Route& route = routes_[*found];

  auto method = parse_method(request.method);
  const Handler* handler = nullptr;
  if (method) {
    Method wanted = *method == Method::HEAD ? Method::GET : *method;
    for (const auto& [m, h] : route.methods)
      if (m == wanted) handler = &h;
  }
  if (handler == nullptr) {
    Reply r = Reply::empty(405);
    r.headers.push_back({"Allow", allow_header(route)});
    LV_TRACE(logger(), "rejecting request: method {} not allowed on {}", request.method, route.pattern);
    return r;
  }

  RequestContext context(request, path, query, std::move(params), route.body_limit, state_);
  return (*handler)(context);
}

}  // namespace lumvale::daemon
