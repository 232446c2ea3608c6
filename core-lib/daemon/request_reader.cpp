#include "core-lib/daemon/request_reader.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace lumvale::daemon {

namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_chunked(std::string_view transfer_encoding) {
  return equals_ignoring_case(transfer_encoding, "chunked");
}

// Where a head ends: at the first line that is only CRLF. Lines end at LF, so that is
// the first "\n\r\n" (the request line always ends in CRLF).
constexpr std::string_view kHeadEnd = "\n\r\n";

HeadRefusal bad_request(std::string_view why) { return HeadRefusal{400, "Bad Request: " + std::string(why)}; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `value` (a comma-separated Connection list) names `option`.
bool lists_option(std::string_view value, std::string_view option) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equals_ignoring_case(item, option)) return true;
  }
  return false;
}

}  // namespace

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
      if (value.empty() ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          ec != std::errc() || end != value.data() + value.size())
        return fail("invalid Content-Length header");
      if (length && *length != value)
        return fail("Content-Length given more than once with different values");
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

HeadScan scan_head(std::string_view received, const HeadLimits& limits) {
  HeadScan scan;
  // Empty lines before the request line.
  while (true) {
    const std::string_view rest = received.substr(scan.skipped);
    if (rest.starts_with("\r\n"))
      scan.skipped += 2;
    else if (rest.starts_with("\n"))
      scan.skipped += 1;
    else
      break;
    // A client sending nothing but empty lines is not sending a request.
    if (scan.skipped > limits.max_bytes) {
      scan.state = HeadScan::State::too_large;
      return scan;
    }
  }
  const std::string_view head = received.substr(scan.skipped);
  const std::string_view window = head.substr(0, std::min(head.size(), limits.max_bytes));
  // Lines are counted up to the head's end (or as far as the window reaches).
  const std::size_t end = window.find(kHeadEnd);
  const std::string_view counted = end == std::string_view::npos ? window : window.substr(0, end + 1);
  const auto lines = static_cast<std::size_t>(std::count(counted.begin(), counted.end(), '\n'));
  // The request line, then header lines; the line ended by the head's end is one of them.
  if (lines > limits.max_fields + 1) {
    scan.state = HeadScan::State::too_large;
    return scan;
  }
  if (end != std::string_view::npos) {
    scan.state = HeadScan::State::complete;
    scan.length = end + kHeadEnd.size();
    return scan;
  }
  if (head.size() >= limits.max_bytes) scan.state = HeadScan::State::too_large;
  return scan;
}

std::expected<RequestHead, HeadRefusal> parse_head(std::string_view head) {
  RequestHead out;
  const std::size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos)
    return std::unexpected(bad_request("the request line does not end"));
  const std::string_view line = head.substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last)
    return std::unexpected(bad_request("the request line is not a method, a target and a version"));
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char))
    return std::unexpected(bad_request("the method is not a token"));
  if (target.empty() || target.find(' ') != std::string_view::npos ||
      std::any_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x21 || u == 0x7F;
      }))
    return std::unexpected(bad_request("the request target is malformed"));
  if (version == "HTTP/1.1")
    out.minor_version = 1;
  else if (version == "HTTP/1.0")
    out.minor_version = 0;
  else
    return std::unexpected(HeadRefusal{505, "HTTP Version Not Supported"});
  out.method = std::string(method);
  out.target = std::string(target);

  auto headers = read_head_fields(head);
  if (!headers) return std::unexpected(bad_request(headers.error().message()));
  if (auto framing = check_body_framing(*headers); !framing)
    return std::unexpected(bad_request(framing.error().message()));
  out.headers = std::move(*headers);

  bool close = out.minor_version == 0;
  for (const auto& h : out.headers) {
    if (equals_ignoring_case(h.name, "Transfer-Encoding")) {
      out.framing = BodyFraming::chunked;
    } else if (equals_ignoring_case(h.name, "Content-Length")) {
      // Checked above: digits only, in range, one value.
      std::uint64_t n = 0;
      std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
      out.framing = BodyFraming::length;
      out.content_length = n;
    } else if (equals_ignoring_case(h.name, "Connection")) {
      if (lists_option(h.value, "close")) close = true;
      if (out.minor_version == 0 && lists_option(h.value, "keep-alive")) close = false;
    }
  }
  if (out.framing == BodyFraming::length && out.content_length == 0) out.framing = BodyFraming::none;
  out.keep_alive = !close;
  return out;
}

// ---------------------------------------------------------------- body decoding

BodyDecoder::BodyDecoder(BodyFraming framing, std::uint64_t content_length) {
  switch (framing) {
    case BodyFraming::none:
      state_ = State::done;
      break;
    case BodyFraming::length:
      state_ = content_length == 0 ? State::done : State::length;
      remaining_ = content_length;
      break;
    case BodyFraming::chunked:
      state_ = State::size_line;
      break;
  }
}

std::size_t BodyDecoder::fail(std::string text, std::size_t used) {
  state_ = State::failed;
  error_ = std::move(text);
  line_.clear();
  return used;
}

std::size_t BodyDecoder::decode(std::string_view in, std::string& out, std::size_t max_out) {
  std::size_t used = 0;
  std::size_t given = 0;
  auto take_data = [&](std::uint64_t& remaining) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({remaining, in.size() - used, static_cast<std::uint64_t>(max_out - given)}));
    out.append(in.substr(used, n));
    used += n;
    given += n;
    remaining -= n;
    delivered_ += n;
  };
  // Reads a line into line_; true once it is complete (its LF used, CR removed).
  auto take_line = [&](std::size_t limit) -> std::optional<bool> {
    const std::size_t lf = in.find('\n', used);
    const std::size_t upto = lf == std::string_view::npos ? in.size() : lf;
    if (line_.size() + (upto - used) > limit) return std::nullopt;
    line_.append(in.substr(used, upto - used));
    used = upto;
    if (lf == std::string_view::npos) return false;
    ++used;
    if (!line_.ends_with('\r')) return std::nullopt;
    line_.pop_back();
    return true;
  };

  while (true) {
    switch (state_) {
      case State::done:
      case State::failed:
        return used;
      case State::length:
        if (used == in.size() || given == max_out) return used;
        take_data(remaining_);
        if (remaining_ == 0) state_ = State::done;
        break;
      case State::size_line: {
        if (used == in.size()) return used;
        auto complete = take_line(kMaxChunkLine);
        if (!complete) return fail("a chunk size line is malformed or too long", used);
        if (!*complete) return used;
        std::string_view text = line_;
        text = text.substr(0, text.find(';'));  // extensions are ignored
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        if (text.empty()) return fail("a chunk size is missing", used);
        std::uint64_t size = 0;
        for (char c : text) {
          const int d = hex_digit(c);
          if (d < 0) return fail("a chunk size is not hexadecimal", used);
          if (size > (std::numeric_limits<std::uint64_t>::max() >> 4))
            return fail("a chunk size is too large", used);
          size = size * 16 + static_cast<std::uint64_t>(d);
        }
        line_.clear();
        if (size == 0) {
          state_ = State::trailers;
          trailer_bytes_ = 0;
        } else {
          remaining_ = size;
          state_ = State::data;
        }
        break;
      }
      case State::data:
        if (used == in.size() || given == max_out) return used;
        take_data(remaining_);
        if (remaining_ == 0) state_ = State::data_end;
        break;
      case State::data_end: {
        if (used == in.size()) return used;
        auto complete = take_line(2);
        if (!complete || (*complete && !line_.empty())) return fail("a chunk does not end with CRLF", used);
        if (!*complete) return used;
        state_ = State::size_line;
        break;
      }
      case State::trailers: {
        if (used == in.size()) return used;
        const std::size_t before = used;
        auto complete = take_line(kMaxTrailerBytes);
        trailer_bytes_ += used - before;
        if (!complete || trailer_bytes_ > kMaxTrailerBytes)
          return fail("the trailer section is malformed or too long", used);
        if (!*complete) return used;
        const bool last = line_.empty();
        line_.clear();
        if (last) state_ = State::done;
        break;
      }
    }
  }
}

}  // namespace lumvale::daemon
