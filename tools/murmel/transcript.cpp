#include "tools/murmel/transcript.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "tools/murmel/support.h"

namespace lumvale::tools {
namespace {

constexpr std::size_t kWordsPerSegment = 6;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

double centiseconds(double secs) { return std::round(secs * 100.0) / 100.0; }

}  // namespace

std::vector<TimedSegment> split_into_segments(std::string_view text, double duration_secs) {
  std::vector<std::string> pieces;
  std::string current;
  std::size_t words = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t word_start = i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) {  // trailing white space stays with the last segment
      current.append(text.substr(word_start));
      break;
    }
    while (i < text.size() && !is_space(text[i])) ++i;
    current.append(text.substr(word_start, i - word_start));
    ++words;
    char last = text[i - 1];
    if (words >= kWordsPerSegment || last == '.' || last == '!' || last == '?') {
      pieces.push_back(std::move(current));
      current.clear();
      words = 0;
    }
  }
  if (!current.empty()) {
    if (words == 0 && !pieces.empty())
      pieces.back() += current;
    else
      pieces.push_back(std::move(current));
  }

  std::size_t total = 0;
  for (const std::string& p : pieces) total += p.size();
  std::vector<TimedSegment> segments;
  std::size_t done = 0;
  for (std::string& p : pieces) {
    double start = total == 0 ? 0 : duration_secs * static_cast<double>(done) / static_cast<double>(total);
    done += p.size();
    double end = total == 0 ? 0 : duration_secs * static_cast<double>(done) / static_cast<double>(total);
    segments.push_back({std::move(p), centiseconds(start), centiseconds(end)});
  }
  return segments;
}

std::string progress_event(int percent) {
  return dump_json(nlohmann::json{{"type", "progress"}, {"progress", percent}});
}

std::string segment_event(const TimedSegment& segment) {
  nlohmann::json j = nlohmann::json::object();
  j["type"] = "segment";
  j["start"] = segment.start;
  j["end"] = segment.end;
  j["speaker"] = nullptr;
  j["text"] = segment.text;
  return dump_json(j);
}

std::string result_event(std::string_view text) {
  return dump_json(nlohmann::json{{"type", "result"}, {"text", text}});
}

std::string error_event(std::string_view message) {
  return dump_json(nlohmann::json{{"type", "error"}, {"message", message}});
}

std::string error_body(std::string_view code, std::string_view message) {
  return dump_json(nlohmann::json{{"error", {{"code", code}, {"message", message}}}});
}

}  // namespace lumvale::tools
