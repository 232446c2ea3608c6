#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/process_watch.h"

extern char** environ;

namespace lumvale::platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int poll_ms_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Default signal handling and an empty mask for the child, since the daemon ignores
// SIGPIPE and its threads may block signals that the child must still obey; `flags`
// adds how it is grouped.
void init_child_attributes(posix_spawnattr_t& attr, short flags) {
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

// The argument vector of a child: the program's path, then its arguments.
class Argv {
 public:
  Argv(std::string program, std::span<const std::string> args)
      : program_(std::move(program)), owned_(args.begin(), args.end()) {
    pointers_.push_back(program_.data());
    for (auto& a : owned_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;
  char* const* data() { return pointers_.data(); }

 private:
  std::string program_;
  std::vector<std::string> owned_;
  std::vector<char*> pointers_;
};

}  // namespace

Result<RunResult> run_process(const fs::path& program, std::span<const std::string> args,
                              const RunOptions& options) {
  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe"));
  out.read = fds[0], out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe"));
  err.read = fds[0], err.write = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Its own process group, so a time-out kills whatever it started too.
  posix_spawnattr_t attr;
  init_child_attributes(attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  const std::string program_text = program.string();
  Argv argv(program_text, args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out.write), out.write = -1;
  ::close(err.write), err.write = -1;
  if (rc != 0) return fail(Error::from_errno(rc, program_text));

  RunResult result;
  const auto deadline = Clock::now() + options.timeout;
  std::string* sinks[2] = {&result.out, &result.err};
  int* readers[2] = {&out.read, &err.read};
  char buffer[8192];
  while (out.read >= 0 || err.read >= 0) {
    pollfd p[2];
    nfds_t count = 0;
    int which[2];
    for (int k = 0; k < 2; ++k) {
      if (*readers[k] < 0) continue;
      which[count] = k;
      p[count++] = {*readers[k], POLLIN, 0};
    }
    int ready = ::poll(p, count, poll_ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timed_out = ready == 0;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (p[i].revents == 0) continue;
      int k = which[i];
      ssize_t n = ::read(*readers[k], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(*readers[k]);
        *readers[k] = -1;
        continue;
      }
      std::string& sink = *sinks[k];
      std::size_t room = options.max_output - std::min(options.max_output, sink.size());
      sink.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }

  // A child may close its outputs and go on running: the deadline still holds.
  if (!result.timed_out) {
    auto handle = ProcessHandle::open(pid);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    result.timed_out = handle && !handle->wait_for_exit(std::max(left, std::chrono::milliseconds::zero()));
  }
  if (result.timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Result<void> start_detached(const fs::path& program, std::span<const std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  init_child_attributes(attr, POSIX_SPAWN_SETSID);

  Argv argv(program.string(), args);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::from_errno(rc));
  return {};
}

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace lumvale::platform
