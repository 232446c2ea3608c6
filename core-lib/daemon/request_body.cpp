#include "core-lib/daemon/request_body.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <cerrno>

#include <unistd.h>

namespace lumvale::daemon {

namespace {

constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";

ReadFailure make(ReadFailureKind kind, int status, std::string_view prefix, std::string_view detail) {
  std::string text(prefix);
  text += detail;
  return ReadFailure{kind, status, std::move(text)};
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A token character of a media type (RFC 9110).
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// Messages of the JSON reader that mean the text itself is broken.
constexpr std::array<std::string_view, 15> kSyntaxMessages = {
    "EOF while parsing", "expected value",       "expected ident",           "expected `",
    "invalid escape",    "invalid number",       "number out of range",      "invalid unicode code point",
    "control character", "key must be a string", "lone leading surrogate",   "unexpected end of hex escape",
    "trailing comma",    "trailing characters",  "recursion limit exceeded",
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Reads the parameters after a header value's first ';': name=token or
// name="quoted string" (with backslash escapes). Names are lower-cased. False when a
// parameter is broken.
bool read_header_params(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  while (true) {
    skip_ws();
    if (i >= text.size()) return true;
    if (text[i] != ';') return false;
    ++i;
    skip_ws();
    if (i >= text.size()) return true;  // a trailing ';'
    std::size_t name_start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    if (i == name_start) return false;
    std::string name = lower(text.substr(name_start, i - name_start));
    skip_ws();
    if (i >= text.size() || text[i] != '=') return false;
    ++i;
    skip_ws();
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < text.size()) c = text[i++];
        value += c;
      }
      if (!closed) return false;
    } else {
      std::size_t value_start = i;
      while (i < text.size() && is_token_char(text[i])) ++i;
      if (i == value_start) return false;
      value = std::string(text.substr(value_start, i - value_start));
    }
    out.emplace_back(std::move(name), std::move(value));
  }
}

constexpr std::string_view kCrlf = "\r\n";

}  // namespace

ReadFailure wrong_content_type() {
  return ReadFailure{ReadFailureKind::wrong_content_type, 415,
                     "Expected request with `Content-Type: application/json`"};
}
ReadFailure body_too_large() {
  return make(ReadFailureKind::body_too_large, 413, kBufferPrefix, "length limit exceeded");
}
ReadFailure body_unreadable(std::string_view reason) {
  return make(ReadFailureKind::body_unreadable, 400, kBufferPrefix, reason);
}
ReadFailure malformed_json(std::string_view detail) {
  return make(ReadFailureKind::malformed_json, 400, "Failed to parse the request body as JSON: ", detail);
}
ReadFailure data_mismatch(std::string_view detail) {
  return make(ReadFailureKind::data_mismatch, 422,
              "Failed to deserialize the JSON body into the target type: ", detail);
}
ReadFailure bad_query_string(std::string_view message) {
  return make(ReadFailureKind::bad_query_string, 400, "Failed to deserialize query string: ", message);
}
ReadFailure invalid_url(std::string_view reason) {
  return make(ReadFailureKind::invalid_url, 400, "Invalid URL: ", reason);
}

namespace {

// Streams the body through `consume` up to `limit` bytes: refused at once when its
// declared length is over, and once more than the limit arrived (reading a little
// further so a small overshoot leaves the connection clean for the refusal, handing
// nothing more on). `consume` returns an error text to stop. Returns the bytes taken.
ReadResult<std::uint64_t> stream_limited_body(
    BodySource& source, std::uint64_t limit,
    const std::function<std::optional<std::string>(std::string_view)>& consume) {
  if (auto declared = source.declared_length(); declared && *declared > limit)
    return std::unexpected(body_too_large());
  std::uint64_t received = 0;
  bool too_large = false;
  std::optional<std::string> consume_error;
  std::string error;
  bool whole = source.stream(
      [&](std::string_view piece) {
        received += piece.size();
        if (received > limit) {
          too_large = true;
          return received - limit <= kOverLimitDrain;
        }
        consume_error = consume(piece);
        return !consume_error;
      },
      error);
  if (too_large) return std::unexpected(body_too_large());
  if (consume_error) return std::unexpected(body_unreadable(*consume_error));
  if (!whole) return std::unexpected(body_unreadable(error.empty() ? "the connection broke off" : error));
  return received;
}

}  // namespace

ReadResult<std::string> read_limited_body(BodySource& source, std::uint64_t limit) {
  std::string body;
  if (auto declared = source.declared_length(); declared && *declared <= limit)
    body.reserve(static_cast<std::size_t>(*declared));
  auto taken = stream_limited_body(source, limit, [&](std::string_view piece) -> std::optional<std::string> {
    body.append(piece);
    return std::nullopt;
  });
  if (!taken) return std::unexpected(std::move(taken.error()));
  return body;
}

ReadResult<std::uint64_t> write_limited_body_to_file(BodySource& source, std::uint64_t limit, int fd) {
  return stream_limited_body(source, limit, [fd](std::string_view piece) -> std::optional<std::string> {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "could not write it to a file: " + Error::from_errno(n < 0 ? errno : EIO).message();
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  });
}

bool is_json_content_type(std::optional<std::string_view> header) {
  if (!header) return false;
  for (char c : *header) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;  // not valid header text
  }
  std::string_view media = header->substr(0, header->find(';'));
  media = trim(media);
  auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash);
  std::string_view subtype = media.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (lower(type) != "application") return false;
  std::string sub = lower(subtype);
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

ReadResult<json::Document> parse_json_body(std::string_view bytes) {
  auto doc = json::Document::parse(bytes);
  if (!doc) return std::unexpected(malformed_json(doc.error().display()));
  return std::move(*doc);
}

ReadFailure record_failure(const Error& error) {
  for (std::string_view syntax : kSyntaxMessages)
    if (error.message().starts_with(syntax)) return malformed_json(error.display());
  return data_mismatch(error.display());
}

std::optional<std::string> multipart_boundary(std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  std::string_view header = *content_type;
  const std::size_t semicolon = header.find(';');
  if (lower(trim(header.substr(0, semicolon))) != "multipart/form-data") return std::nullopt;
  if (semicolon == std::string_view::npos) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  if (!read_header_params(header.substr(semicolon), params)) return std::nullopt;
  for (const auto& [name, value] : params) {
    if (name != "boundary") continue;
    // RFC 2046: 1 to 70 characters, not ending in a space.
    if (value.empty() || value.size() > 70 || value.back() == ' ') return std::nullopt;
    for (char c : value)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

ReadFailure wrong_form_content_type() {
  return ReadFailure{ReadFailureKind::wrong_content_type, 415,
                     "Expected request with `Content-Type: multipart/form-data`"};
}

ReadFailure malformed_form(std::string_view detail) {
  return make(ReadFailureKind::malformed_form, 400, "Failed to parse the request body as multipart/form-data: ",
              detail);
}

ReadResult<std::vector<FormPart>> parse_multipart_form(std::string_view body, std::string_view boundary,
                                                       const FormLimits& limits) {
  if (boundary.empty()) return std::unexpected(malformed_form("no boundary"));
  const std::string dash_boundary = "--" + std::string(boundary);
  // Every boundary after the first stands on a line of its own.
  const std::string delimiter = std::string(kCrlf) + dash_boundary;

  // The first boundary: at the very start, or after the preamble's line break.
  std::size_t at;
  if (body.starts_with(dash_boundary)) {
    at = dash_boundary.size();
  } else {
    const std::size_t found = body.find(delimiter);
    if (found == std::string_view::npos) return std::unexpected(malformed_form("no opening boundary"));
    at = found + delimiter.size();
  }

  // After a boundary: "--" closes the form; otherwise optional padding and a line break.
  auto after_boundary = [&](std::size_t& pos) -> ReadResult<bool> {
    if (body.substr(pos).starts_with("--")) return true;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (!body.substr(pos).starts_with(kCrlf)) return std::unexpected(malformed_form("a boundary line is broken"));
    pos += kCrlf.size();
    return false;
  };

  std::vector<FormPart> parts;
  while (true) {
    auto closed = after_boundary(at);
    if (!closed) return std::unexpected(std::move(closed.error()));
    if (*closed) return parts;
    if (parts.size() >= limits.max_parts)
      return std::unexpected(malformed_form(fmt::format("more than {} parts", limits.max_parts)));

    // The part's header lines end with an empty line (right away for a part without
    // headers, which is refused below for want of a name).
    std::size_t headers_end;
    if (body.substr(at).starts_with(kCrlf)) {
      headers_end = at;
    } else {
      const std::size_t window = std::min(body.size() - at, limits.max_part_header_bytes + 4);
      const std::size_t found = body.substr(at, window).find("\r\n\r\n");
      if (found == std::string_view::npos)
        return std::unexpected(malformed_form(window < body.size() - at ? "part headers are too long"
                                                                         : "part headers do not end"));
      headers_end = at + found + kCrlf.size();
    }
    FormPart part;
    bool form_data = false;
    bool named = false;
    std::string_view headers = body.substr(at, headers_end - at);
    while (!headers.empty()) {
      const std::size_t eol = headers.find(kCrlf);
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + kCrlf.size());
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
        return std::unexpected(malformed_form("a part header line is broken"));
      const std::string name = lower(line.substr(0, colon));
      std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        const std::size_t semicolon = value.find(';');
        if (lower(trim(value.substr(0, semicolon))) != "form-data")
          return std::unexpected(malformed_form("a part is not form-data"));
        std::vector<std::pair<std::string, std::string>> params;
        if (semicolon != std::string_view::npos && !read_header_params(value.substr(semicolon), params))
          return std::unexpected(malformed_form("a part's Content-Disposition is broken"));
        form_data = true;
        for (auto& [key, text] : params) {
          if (key == "name") {
            part.name = std::move(text);
            named = true;
          } else if (key == "filename") {
            part.filename = std::move(text);
          }
        }
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!form_data || !named) return std::unexpected(malformed_form("a part has no form-data name"));

    const std::size_t data_begin = headers_end + kCrlf.size();
    const std::size_t data_end = body.find(delimiter, data_begin);
    if (data_end == std::string_view::npos) return std::unexpected(malformed_form("no closing boundary"));
    part.data = body.substr(data_begin, data_end - data_begin);
    parts.push_back(std::move(part));
    at = data_end + delimiter.size();
  }
}

QueryPairs parse_query_pairs(std::string_view query) {
  QueryPairs out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    out.emplace_back(form_decode(key), form_decode(value));
  }
  return out;
}

}  // namespace lumvale::daemon
