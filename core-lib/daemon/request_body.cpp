#include "core-lib/daemon/request_body.h"

#include <array>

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

// Where the first JSON value of `text` ends, for a text the parser refused only because
// more followed that value. Strings are skipped with their escapes; brackets are counted.
std::size_t first_value_end(std::string_view text) {
  std::size_t i = 0;
  auto ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  ws();
  if (i >= text.size()) return i;
  char c = text[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < text.size(); ++i) {
      char d = text[i];
      if (d == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  if (c == '"') {
    for (++i; i < text.size() && text[i] != '"'; ++i)
      if (text[i] == '\\') ++i;
    return std::min(i + 1, text.size());
  }
  if (c >= 'a' && c <= 'z') {
    while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
    return i;
  }
  while (i < text.size() && std::string_view("0123456789+-.eE").find(text[i]) != std::string_view::npos) ++i;
  return i;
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

ReadResult<std::string> read_limited_body(BodySource& source, std::uint64_t limit) {
  if (auto declared = source.declared_length(); declared && *declared > limit)
    return std::unexpected(body_too_large());
  std::string body;
  if (auto declared = source.declared_length()) body.reserve(static_cast<std::size_t>(*declared));
  std::uint64_t received = 0;
  bool too_large = false;
  std::string error;
  bool whole = source.stream(
      [&](std::string_view piece) {
        received += piece.size();
        if (received > limit) {
          // Past the limit: keep reading a little so a small overshoot leaves the
          // connection clean for the refusal, but keep nothing.
          too_large = true;
          body.clear();
          body.shrink_to_fit();
          return received - limit <= kOverLimitDrain;
        }
        body.append(piece);
        return true;
      },
      error);
  if (too_large) return std::unexpected(body_too_large());
  if (!whole) return std::unexpected(body_unreadable(error.empty() ? "the connection broke off" : error));
  return body;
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
  if (!doc && doc.error().message().starts_with("trailing characters")) {
    // The first value was complete; what follows it is not ours to judge.
    doc = json::Document::parse(bytes.substr(0, first_value_end(bytes)));
  }
  if (!doc) return std::unexpected(malformed_json(doc.error().display()));
  return std::move(*doc);
}

ReadFailure record_failure(const Error& error) {
  for (std::string_view syntax : kSyntaxMessages)
    if (error.message().starts_with(syntax)) return malformed_json(error.display());
  return data_mismatch(error.display());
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
