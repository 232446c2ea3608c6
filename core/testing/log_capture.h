// Collects what the loggers write during one test.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace lumvale::testing {

class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
  };

  LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }
  ~LogCapture() { log::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  bool contains(std::string_view text) const {
    for (const auto& l : lines())
      if (l.message.find(text) != std::string::npos) return true;
    return false;
  }
  bool has(spdlog::level::level_enum level, std::string_view message) const {
    for (const auto& l : lines())
      if (l.level == level && l.message == message) return true;
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<Line> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                       std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace lumvale::testing
