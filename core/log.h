// Logging: one spdlog logger per module target ("lumvale::services::config_service"),
// all writing to standard error. The filter comes from LV_LOG ("info", or
// "warn,lumvale::services=debug": a level, then target-prefix=level directives; the
// longest matching prefix wins). Default: info, with the HTTP layers at warn.
//
// Every message is escaped on its way to the sinks: control characters (C0, DEL and
// C1) and bytes that are not UTF-8 are written as escapes, so a file name or request
// field with a line break can never start a forged log line. Ordinary UTF-8 text is
// written as it is.
#pragma once

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumvale::log {

namespace detail {

struct Directive {
  std::string prefix;  // empty: the default level
  spdlog::level::level_enum level;
};

inline std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  using L = spdlog::level::level_enum;
  static constexpr std::pair<std::string_view, L> kLevels[] = {
      {"trace", L::trace}, {"debug", L::debug}, {"info", L::info}, {"warn", L::warn},
      {"error", L::err},   {"off", L::off}};
  for (const auto& [name, level] : kLevels)
    if (text == name) return level;
  return std::nullopt;
}

inline std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return std::nullopt;
      out.push_back({"", *level});
    } else {
      auto level = parse_level(part.substr(eq + 1));
      if (!level || eq == 0) return std::nullopt;
      out.push_back({std::string(part.substr(0, eq)), *level});
    }
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (0: none).
inline std::size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// Whether `text` holds anything escape_control would change. Plain printable ASCII, the
// common case, is checked without decoding.
inline bool needs_escaping(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) return true;
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;  // C1
    i += len;
  }
  return false;
}

}  // namespace detail

// `text` with control characters escaped: \n, \r and \t by name, the other C0
// characters and DEL as \xHH, the C1 characters U+0080-U+009F as \u{HH}, and every
// byte that is not part of well-formed UTF-8 as \xHH. Everything else is kept.
inline std::string escape_control(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += '\\';
      out += c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t len = detail::utf8_sequence_length(text.substr(i));
    if (len == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (len == 2 && c == 0xC2 && second < 0xA0) {
      out += "\\u{";
      out += kHex[second >> 4];
      out += kHex[second & 0xF];
      out += '}';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

namespace detail {

// A logger that hands its sinks the escaped message, so no sink and no call site can
// write a raw control character.
class EscapingLogger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!needs_escaping(payload)) return spdlog::logger::sink_it_(msg);
    const std::string escaped = escape_control(payload);
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    spdlog::logger::sink_it_(copy);
  }
};

struct Registry {
  std::mutex mutex;
  std::vector<Directive> directives;
  std::vector<spdlog::sink_ptr> sinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc));
    sinks.push_back(console);
    directives = *parse_filter(
        "info,httplib=warn,lumvale::http_client=warn,lumvale::daemon::router=warn");
    if (const char* env = std::getenv("LV_LOG"); env && *env) {
      if (auto parsed = parse_filter(env)) directives = std::move(*parsed);
    }
  }

  spdlog::level::level_enum level_for(std::string_view target) const {
    spdlog::level::level_enum level = spdlog::level::info;
    size_t best = 0;
    for (const auto& d : directives) {
      if (d.prefix.empty()) {
        if (best == 0) level = d.level;
        continue;
      }
      bool matches = target.starts_with(d.prefix) &&
                     (target.size() == d.prefix.size() || target.substr(d.prefix.size()).starts_with("::"));
      if (matches && d.prefix.size() >= best) {
        best = d.prefix.size();
        level = d.level;
      }
    }
    return level;
  }
};

inline Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace detail

inline spdlog::logger& get(std::string_view target) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return *it->second;
  auto logger = std::make_shared<detail::EscapingLogger>(std::string(target), r.sinks.begin(), r.sinks.end());
  logger->set_level(r.level_for(target));
  logger->flush_on(spdlog::level::warn);
  auto& ref = *logger;
  r.loggers.emplace(std::string(target), std::move(logger));
  return ref;
}

inline bool set_filter(std::string_view directives) {
  auto parsed = detail::parse_filter(directives);
  if (!parsed) return false;
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  r.directives = std::move(*parsed);
  for (auto& [name, logger] : r.loggers) logger->set_level(r.level_for(name));
  return true;
}

inline spdlog::level::level_enum level_for(std::string_view target) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  return r.level_for(target);
}

inline void add_sink(spdlog::sink_ptr sink) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  r.sinks.push_back(sink);
  for (auto& [name, logger] : r.loggers) logger->sinks().push_back(sink);
}

inline void remove_sink(const spdlog::sink_ptr& sink) {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.sinks, sink);
  for (auto& [name, logger] : r.loggers) std::erase(logger->sinks(), sink);
}

}  // namespace lumvale::log

// Level-checking macros: arguments are not evaluated when the level is off.
#define LV_LOG_AT_(logger, lvl, ...)                          \
  do {                                                        \
    auto& lv_logger_ = (logger);                              \
    if (lv_logger_.should_log(lvl)) lv_logger_.log(lvl, __VA_ARGS__); \
  } while (0)
#define LV_TRACE(logger, ...) LV_LOG_AT_(logger, ::spdlog::level::trace, __VA_ARGS__)
#define LV_DEBUG(logger, ...) LV_LOG_AT_(logger, ::spdlog::level::debug, __VA_ARGS__)
#define LV_INFO(logger, ...) LV_LOG_AT_(logger, ::spdlog::level::info, __VA_ARGS__)
#define LV_WARN(logger, ...) LV_LOG_AT_(logger, ::spdlog::level::warn, __VA_ARGS__)
#define LV_ERROR(logger, ...) LV_LOG_AT_(logger, ::spdlog::level::err, __VA_ARGS__)
