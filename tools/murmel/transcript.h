// The transcript the stand-in sends back: the text cut into timed segments, and the
// NDJSON event lines of the response stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumvale::tools {

struct TimedSegment {
  std::string text;
  double start = 0;
  double end = 0;
};

// Cuts `text` into segments of a few words (a sentence end also closes one) and spreads
// them over `duration_secs` in proportion to their length. Each segment after the
// first keeps the white space in front of its first word, so the segments joined
// without separator give back `text` exactly. Empty text gives no segments.
std::vector<TimedSegment> split_into_segments(std::string_view text, double duration_secs);

// One event line each, without the line break.
std::string progress_event(int percent);
std::string segment_event(const TimedSegment& segment);
std::string result_event(std::string_view text);
std::string error_event(std::string_view message);

// The JSON body of a refused request: {"error":{"code":...,"message":...}}.
std::string error_body(std::string_view code, std::string_view message);

}  // namespace lumvale::tools
