#include "tools/murmel/support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace lumvale::tools {
namespace {

std::mutex g_record_mutex;
std::atomic<std::uint64_t> g_local_count{0};

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Takes the next occasion number from the counter file; none when the file cannot be
// used, which the caller treats like a fresh count.
std::optional<std::uint64_t> next_from_counter_file(const std::string& path) {
  std::string lock_path = path + ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) return std::nullopt;
  while (::flock(lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lock_fd);
      return std::nullopt;
    }
  }
  std::uint64_t current = 0;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[64] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    current = parse_count(std::string_view(buf, n)).value_or(0);
  }
  // Replace the file whole so that a reader never sees a half-written number.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  bool ok = false;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ok = write_all(fd, std::to_string(current + 1) + "\n") && ::fsync(fd) == 0;
    ::close(fd);
    ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
  }
  ::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  if (!ok) return std::nullopt;
  return current;
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void record_line(const nlohmann::json& value) {
  static const std::optional<std::string> path = env_value("MURMEL_STANDIN_RECORD");
  if (!path || path->empty()) return;
  std::string line = dump_json(value) + "\n";
  std::lock_guard lock(g_record_mutex);
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "murmel: cannot open record file %s\n", path->c_str());
    return;
  }
  write_all(fd, line);
  ::close(fd);
}

bool fault_strikes() {
  std::optional<std::string> times_text = env_value("MURMEL_STANDIN_FAULT_TIMES");
  if (!times_text) return true;
  std::uint64_t times = parse_count(*times_text).value_or(0);
  std::optional<std::string> counter = env_value("MURMEL_STANDIN_COUNTER");
  std::optional<std::uint64_t> number;
  if (counter && !counter->empty()) {
    number = next_from_counter_file(*counter);
    if (!number) std::fprintf(stderr, "murmel: cannot update counter file %s\n", counter->c_str());
  }
  if (!number) number = g_local_count.fetch_add(1);
  return *number < times;
}

}  // namespace lumvale::tools
