#include "core-lib/integrations/speech_engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "core/log.h"
#include "core/text/unicode.h"

extern char** environ;

namespace lumvale::integrations {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::integrations::murmel");
  return l;
}

constexpr std::string_view kLanguageMarker = "auto-detected language:";

}  // namespace

// --- thread count ---

std::int32_t whisper_thread_count_for(std::optional<unsigned> hardware_threads) {
  if (!hardware_threads || *hardware_threads == 0) return 2;
  long n = static_cast<long>(*hardware_threads) - 1;
  if (n < 2) n = 2;
  if (n > 8) n = 8;
  return static_cast<std::int32_t>(n);
}

std::int32_t whisper_thread_count() {
  std::optional<unsigned> available;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    available = static_cast<unsigned>(CPU_COUNT(&set));
  } else if (unsigned hc = std::thread::hardware_concurrency(); hc > 0) {
    available = hc;
  }
  return whisper_thread_count_for(available);
}

// --- standard-error tail ---

std::string cut_at_char_boundary(std::string_view line, std::size_t max_bytes) {
  if (line.size() <= max_bytes) return std::string(line);
  std::size_t cut = max_bytes;
  // A byte 10xxxxxx continues a character: step back to the character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut));
}

void StderrTail::append(std::string_view line) {
  std::lock_guard lock(mutex_);
  text_.append(line);
  if (text_.size() > kMaxBytes) {
    std::size_t cut = text_.size() - kKeepBytes;
    while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
    text_.erase(0, cut);
  }
}

std::string StderrTail::text() const {
  std::lock_guard lock(mutex_);
  return std::string(text::trim_white_space(text_));
}

std::size_t StderrTail::size() const {
  std::lock_guard lock(mutex_);
  return text_.size();
}

bool StderrTail::mentions_detected_language() const {
  std::lock_guard lock(mutex_);
  return text_.find(kLanguageMarker) != std::string::npos;
}

std::optional<std::string> StderrTail::take_detected_language() {
  std::lock_guard lock(mutex_);
  auto found = detected_language_in(text_);
  text_.clear();
  return found;
}

std::optional<std::string> detected_language_in(std::string_view text) {
  // The most recent report wins: walk the lines from the last to the first.
  std::size_t end = text.size();
  while (true) {
    std::size_t start = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    std::size_t line_begin = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(line_begin, end - line_begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto at = line.find(kLanguageMarker); at != std::string_view::npos) {
      std::string_view rest = text::trim_white_space(line.substr(at + kLanguageMarker.size()));
      std::size_t stop = 0;
      while (stop < rest.size() && rest[stop] != ' ' && rest[stop] != '\t' && rest[stop] != '\v' &&
             rest[stop] != '\f')
        ++stop;
      if (stop > 0) {
        // A later Unicode space inside the word still ends it.
        std::string_view word = rest.substr(0, stop);
        std::string_view trimmed = text::trim_white_space(word);
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
    if (start == std::string_view::npos) return std::nullopt;
    end = start;
  }
}

// --- GPU attempt clock ---

void GpuAttemptClock::record_gpu_attempt() {
  std::lock_guard lock(mutex_);
  last_ = Clock::now();
}

std::optional<Clock::duration> GpuAttemptClock::since_last_gpu_attempt() const {
  std::lock_guard lock(mutex_);
  if (!last_) return std::nullopt;
  return Clock::now() - *last_;
}

void GpuAttemptClock::set_last_attempt(std::optional<Clock::time_point> when) {
  std::lock_guard lock(mutex_);
  last_ = when;
}

// --- the child ---

namespace {

// The engine must die with the daemon. PR_SET_PDEATHSIG fires when the thread that
// forked the child ends, not the process, so every engine is forked from one thread
// that lives as long as the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: its thread runs to process exit
    return *s;
  }

  template <class F>
  auto run(F&& f) -> decltype(f()) {
    using R = decltype(f());
    // Shared with the queued call, so neither side outlives what it touches.
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return future.get();
  }

 private:
  Spawner() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct ForkResult {
  int pid = -1;
  int out = -1;
  int err = -1;
  int error = 0;
};

// Runs on the spawner thread. Everything the child needs is prepared before fork, so
// the child only makes async-signal-safe calls before exec.
ForkResult fork_child(const std::string& program, std::vector<char*>& argv, std::vector<char*>& envp) {
  ForkResult r;
  int out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out, err, status}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
    r.error = errno;
    close_all();
    return r;
  }
  // The child's ends high up, so the renumbering below never lands on one of them.
  int child_out = ::fcntl(out[1], F_DUPFD_CLOEXEC, 10);
  int child_err = ::fcntl(err[1], F_DUPFD_CLOEXEC, 10);
  int child_status = ::fcntl(status[1], F_DUPFD_CLOEXEC, 10);
  close_fd(out[1]), close_fd(err[1]), close_fd(status[1]);
  out[1] = child_out, err[1] = child_err, status[1] = child_status;
  if (child_out < 0 || child_err < 0 || child_status < 0) {
    r.error = errno;
    close_all();
    return r;
  }

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    r.error = errno;
    close_all();
    return r;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the daemon died before the tie was made
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::dup2(status[1], 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::closefrom(4);
    ::execve(program.c_str(), argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(3, &e, sizeof e);
    ::_exit(127);
  }
  close_fd(out[1]), close_fd(err[1]), close_fd(status[1]);
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(status[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close_fd(out[0]), close_fd(err[0]);
    r.error = exec_errno;
    return r;
  }
  r.pid = pid;
  r.out = out[0];
  r.err = err[0];
  return r;
}

}  // namespace

Result<EngineChild> EngineChild::spawn(const fs::path& program, const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& extra_env) {
  std::string program_text = program.string();
  std::vector<std::string> owned_args(args.begin(), args.end());
  if (owned_args.empty()) owned_args.push_back(program_text);
  std::vector<char*> argv;
  for (auto& a : owned_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> owned_env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    if (extra_env.count(std::string(key))) continue;
    owned_env.emplace_back(entry);
  }
  for (const auto& [key, value] : extra_env) owned_env.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : owned_env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ForkResult r = Spawner::instance().run([&] { return fork_child(program_text, argv, envp); });
  if (r.pid < 0) return fail(Error::from_errno(r.error));
  EngineChild child;
  child.pid_ = r.pid;
  child.out_fd_ = r.out;
  child.err_fd_ = r.err;
  return child;
}

EngineChild::EngineChild(EngineChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      reaped_(std::exchange(other.reaped_, false)) {}

EngineChild& EngineChild::operator=(EngineChild&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    close_fds();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

EngineChild::~EngineChild() {
  kill_and_wait();
  close_fds();
}

void EngineChild::close_fds() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

int EngineChild::take_stdout() { return std::exchange(out_fd_, -1); }
int EngineChild::take_stderr() { return std::exchange(err_fd_, -1); }

bool EngineChild::is_alive() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) reaped_ = true;
  return false;
}

void EngineChild::kill_and_wait() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);  // the whole group: whatever the engine started goes too
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void kill_speech_engine_process(EngineChild& child) {
  LV_DEBUG(logger(), "Killing murmel process");
  child.kill_and_wait();
}

LineRead read_line_until(int fd, std::string& carry, std::string& line, Clock::time_point deadline,
                         std::size_t max_bytes) {
  char buffer[8192];
  while (true) {
    if (auto nl = carry.find('\n'); nl != std::string::npos) {
      line.assign(carry, 0, nl);
      carry.erase(0, nl + 1);
      return LineRead::line;
    }
    if (carry.size() >= max_bytes) {
      line = std::move(carry);
      carry.clear();
      return LineRead::line;
    }
    if (fd < 0) return LineRead::error;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return LineRead::timeout;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return LineRead::error;
    }
    if (ready == 0) return LineRead::timeout;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return LineRead::error;
    }
    if (n == 0) {
      if (carry.empty()) return LineRead::eof;
      line = std::move(carry);
      carry.clear();
      return LineRead::line;
    }
    carry.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace lumvale::integrations
