#include "tools/murmel/audio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tools/murmel/support.h"

extern char** environ;

namespace lumvale::tools {
namespace {

std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
unsigned le16(const unsigned char* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }

}  // namespace

bool WavInfo::is_16k_mono_s16() const {
  return (format == 1 || format == 0xFFFE) && channels == 1 && sample_rate == 16000 && bits_per_sample == 16;
}

WavCheck read_wav_info(const std::filesystem::path& path, WavInfo& info) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return WavCheck::broken;
  std::error_code ec;
  std::uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec) return WavCheck::broken;
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), 12)) return WavCheck::not_riff;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return WavCheck::not_riff;

  bool have_fmt = false;
  unsigned block_align = 0;
  std::uint32_t byte_rate = 0;
  std::uint64_t pos = 12;
  while (pos + 8 <= file_size) {
    unsigned char ch[8];
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in.read(reinterpret_cast<char*>(ch), 8)) break;
    std::uint32_t size = le32(ch + 4);
    pos += 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      unsigned char f[16];
      if (size < 16 || !in.read(reinterpret_cast<char*>(f), 16)) return WavCheck::broken;
      info.format = le16(f);
      info.channels = le16(f + 2);
      info.sample_rate = le32(f + 4);
      byte_rate = le32(f + 8);
      block_align = le16(f + 12);
      info.bits_per_sample = le16(f + 14);
      have_fmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!have_fmt || byte_rate == 0 || info.channels == 0 || block_align == 0) return WavCheck::broken;
      std::uint64_t present = file_size - pos;
      std::uint64_t bytes = (size == 0 || size == 0xFFFFFFFFu || size > present) ? present : size;
      bytes -= bytes % block_align;
      if (bytes == 0) return WavCheck::broken;  // nothing to hear: as good as unreadable
      info.duration_secs = static_cast<double>(bytes) / byte_rate;
      return WavCheck::ok;
    }
    pos += size + (size & 1u);
  }
  return WavCheck::broken;
}

ProgramOutput run_program(const std::vector<std::string>& argv) {
  ProgramOutput result;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // This process blocks its stop signals for the signal thread and ignores SIGPIPE;
  // the child gets neither.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigset_t empty;
  sigfillset(&defaults);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      std::string& into = (p.fd == out_pipe[0]) ? result.out : result.err;
      char buf[4096];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p.fd);
        p.fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::optional<std::string> ffmpeg_program(bool allow_path_lookup) {
  std::optional<std::string> configured = env_value("MURMEL_FFMPEG_PATH");
  if (configured && !configured->empty()) return configured;
  if (allow_path_lookup) return std::string("ffmpeg");
  return std::nullopt;
}

std::optional<std::string> convert_to_wav16k(const std::string& ffmpeg, const std::filesystem::path& in,
                                             const std::filesystem::path& out) {
  ProgramOutput r = run_program({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", in.string(),
                                 "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", "-f", "wav", out.string()});
  if (r.exit_code == 0) return std::nullopt;
  std::string why = r.err;
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  if (why.empty()) why = "ffmpeg exited with status " + std::to_string(r.exit_code);
  return why;
}

std::string recognise_speech(const std::filesystem::path& wav16k, std::string& error) {
  ProgramOutput r = run_program({"pocketsphinx_continuous", "-infile", wav16k.string(), "-logfn", "/dev/null"});
  if (r.exit_code != 0) {
    error = r.err.empty() ? "pocketsphinx_continuous exited with status " + std::to_string(r.exit_code) : r.err;
    return {};
  }
  std::string text;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(start, end - start);
    start = end + 1;
    std::size_t a = line.find_first_not_of(" \t\r");
    if (a == std::string::npos) continue;
    std::size_t b = line.find_last_not_of(" \t\r");
    if (!text.empty()) text += ' ';
    text += line.substr(a, b - a + 1);
  }
  return text;
}

}  // namespace lumvale::tools
