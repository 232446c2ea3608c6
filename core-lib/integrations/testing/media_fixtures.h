// Test helper: recordings and clips made by the real ffmpeg, for the tests of code
// that reads or converts media.
#pragma once

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace lumvale::integrations {

// Runs ffmpeg from PATH quietly (`-nostdin -hide_banner -loglevel error -y` before
// `args`); its exit status, -1 when it could not be started or did not end. What it
// printed on standard error is passed on when it fails.
inline int run_ffmpeg(const std::vector<std::string>& args) {
  auto program = platform::find_on_path("ffmpeg");
  if (!program) return -1;
  std::vector<std::string> all = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  platform::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  auto done = platform::run_process(*program, all, options);
  if (!done) return -1;
  if (done->exit_code != 0) std::cerr << done->err;
  return done->exit_code;
}

}  // namespace lumvale::integrations
