// Small pieces around the speech engine child process: the processor thread count of
// a transcription, the bounded tail of the engine's standard error (and the language
// it reports there), the GPU-attempt clock, and the child itself: started with piped
// output, standard input from /dev/null, its own process group, and tied to the daemon
// so that it dies with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumvale::integrations {

// Worker threads for one transcription: hardware threads minus one, at least 2, at most 8;
// 2 when the count is unknown.
std::int32_t whisper_thread_count();
std::int32_t whisper_thread_count_for(std::optional<unsigned> hardware_threads);

// The latest 8 to 16 KiB of the engine's standard error. Thread-safe.
class StderrTail {
 public:
  static constexpr std::size_t kMaxBytes = 16384;
  static constexpr std::size_t kKeepBytes = 8192;

  // Appends one line as read (line break included), then cuts the front when the tail
  // grew past kMaxBytes so that at most the last kKeepBytes remain, starting on a
  // character boundary.
  void append(std::string_view line);
  // The tail with surrounding white space removed.
  std::string text() const;
  std::size_t size() const;
  // The tail contains "auto-detected language:".
  bool mentions_detected_language() const;
  // The language code of the most recent line with "auto-detected language:" followed
  // by a word; always empties the tail so the next transcription never sees it.
  std::optional<std::string> take_detected_language();

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The code after the last marker line that has a word after it, in `text`.
std::optional<std::string> detected_language_in(std::string_view text);

// At most the first `max_bytes` of `line`, cut back to a character boundary.
std::string cut_at_char_boundary(std::string_view line, std::size_t max_bytes);

// When the service last started an engine with the GPU.
class GpuAttemptClock {
 public:
  void record_gpu_attempt();
  std::optional<std::chrono::steady_clock::duration> since_last_gpu_attempt() const;
  // Tests place the attempt in the past.
  void set_last_attempt(std::optional<std::chrono::steady_clock::time_point> when);

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// One running child with piped standard output and standard error. The child runs in
// its own process group with standard input from /dev/null and is killed (SIGKILL) when
// the daemon dies, however it dies. Destroying the handle kills the group and reaps it.
class EngineChild {
 public:
  // Starts `program` with `args` (argv[0] is the program path) and the daemon's
  // environment plus `extra_env`. Fails with the system's text when it cannot start.
  static Result<EngineChild> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& extra_env);

  EngineChild(EngineChild&& other) noexcept;
  EngineChild& operator=(EngineChild&& other) noexcept;
  EngineChild(const EngineChild&) = delete;
  EngineChild& operator=(const EngineChild&) = delete;
  ~EngineChild();

  int pid() const { return pid_; }
  // The read ends of the child's standard output and standard error; -1 once taken.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  // Hands the descriptor over to the caller, who closes it.
  int take_stdout();
  int take_stderr();

  // The child has not exited (asks without waiting; a failed question answers false).
  bool is_alive();
  // Kills the process group and waits for the child; errors are ignored.
  void kill_and_wait();

 private:
  EngineChild() = default;
  void close_fds();
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
};

// Logs "Killing murmel process", kills the child and waits for it. Never fails.
void kill_speech_engine_process(EngineChild& child);

// Reads one line (without its line break) from `fd`, waiting at most until `deadline`,
// through `carry`: bytes already read past the line stay in `carry` for the next reader.
enum class LineRead { line, eof, timeout, error };
LineRead read_line_until(int fd, std::string& carry, std::string& line,
                         std::chrono::steady_clock::time_point deadline, std::size_t max_bytes = 1 << 20);

}  // namespace lumvale::integrations
