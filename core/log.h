// Logging: one spdlog logger per module target ("lumvale::services::config_service"),
// all writing to standard error. The filter comes from LV_LOG ("info", or
// "warn,lumvale::services=debug": a level, then target-prefix=level directives; the
// longest matching prefix wins). Default: info, with the HTTP layers at warn.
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
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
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
