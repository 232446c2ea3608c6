// The daemon's HTTP transport under load, against the built daemon on a generated vault
// of LV_BENCH_NOTES notes (default 20,000). Sections, chosen by the first argument
// (default all):
//   start       start to port file, index not built yet and built
//   throughput  /status with keep-alive from wrk (4 threads, 50 connections, 10 s), and
//               nginx serving a file of the /status reply's size the same way
//   latency     /status from a fresh connection per request, idle and under load: 1,000
//               slow connections (one byte of a head every 3 s), 500 /progress streams
//               and a full rebuild; whether every stream saw every event of the rebuild
//   uploads     bodies to /transcriptions/record (declared length and chunked, one and
//               four at once): the daemon's resident memory during and after
//   limits      a body declared over its route's limit, 1 MB of head fields, 10,000 head
//               lines, three requests pipelined in one write
// Everything runs on loopback and every loop is bounded in count and time. The client
// side speaks raw sockets, so a transport that reads ahead, answers early or closes
// early is seen as it is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/daemon_run.h"
#include "bench/vault_generator.h"
#include "platform/process.h"
#include "tests/e2e/e2e_harness.h"

extern char** environ;

namespace {

using namespace lumvale;
using namespace std::chrono_literals;
using bench::Clock;
using bench::ms_since;
namespace fs = std::filesystem;

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------
// Raw loopback sockets.

// A socket connected to 127.0.0.1:`port`, non-blocking; -1 when the connection was not
// made by `deadline`.
int connect_to(std::uint16_t port, Clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  const int wait_ms = static_cast<int>(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  int error = 0;
  socklen_t len = sizeof(error);
  if (::poll(&p, 1, wait_ms) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ms_until(Clock::time_point deadline) {
  return static_cast<int>(std::clamp<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0, 1'000'000));
}

// Sends all of `data` by `deadline`; false when the peer closed or time ran out.
bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (Clock::now() >= deadline || ::poll(&p, 1, ms_until(deadline)) != 1) return false;
    if (p.revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

// True when the peer has sent something (or closed) within `wait_ms`.
bool readable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) == 1;
}

struct RawReply {
  int status = 0;  // 0: no reply
  std::string head;
  std::string body;
};

// The status code of a reply head ("HTTP/1.1 200 OK..."), 0 when it is not one.
int status_of(std::string_view head) {
  if (!head.starts_with("HTTP/1.") || head.size() < 12) return 0;
  return std::atoi(std::string(head.substr(9, 3)).c_str());
}

// Reads one reply: its head, then a Content-Length body, or to the end of the
// connection when it has none. Gives up at `deadline`.
RawReply read_reply(int fd, Clock::time_point deadline) {
  RawReply reply;
  std::string data;
  std::optional<std::size_t> body_at, length;
  char buffer[65536];
  for (;;) {
    if (body_at && length && data.size() >= *body_at + *length) break;
    if (!readable(fd, ms_until(deadline))) break;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (!body_at) {
      const auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      std::string head = data.substr(0, *body_at);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
  }
  if (!body_at) return reply;  // no whole head
  reply.head = data.substr(0, *body_at);
  reply.status = status_of(reply.head);
  reply.body = data.substr(*body_at, length ? std::min(*length, data.size() - *body_at) : std::string::npos);
  return reply;
}

// Everything the peer sends until it closes, or until it has been silent for `quiet`,
// or `deadline`.
std::string read_all(int fd, std::chrono::milliseconds quiet, Clock::time_point deadline) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const int wait_ms = std::min(ms_until(deadline), static_cast<int>(quiet.count()));
    if (wait_ms <= 0 || !readable(fd, wait_ms)) break;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

std::string get_request(std::uint16_t port, const std::string& path, bool close = true) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", path, port,
                     close ? "Connection: close\r\n" : "");
}

// One request on a connection of its own; the reply, or status 0 when none came
// within `limit`.
RawReply fresh_request(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const int fd = connect_to(port, deadline);
  if (fd < 0) return {};
  RawReply reply;
  if (send_all(fd, request, deadline)) reply = read_reply(fd, deadline);
  ::close(fd);
  return reply;
}

// ---------------------------------------------------------------------------------
// The daemon and its process.

struct Bench {
  e2e::Sandbox sandbox;
  std::size_t notes = 0;
  std::unique_ptr<e2e::Daemon> daemon;
  std::uint16_t port = 0;

  // A daemon started afresh, its index caught up with the vault.
  bool start_daemon() {
    stop_daemon();
    const double ms = bench::time_to_port_file(sandbox, daemon);
    if (!daemon->wait_for_err("Watching for changes", 600s)) {
      say("the daemon did not catch up with the vault within 10 minutes");
      return false;
    }
    port = *daemon->wait_for_port();
    say(fmt::format("  (daemon started: port file after {:.1f} ms, resident memory{})", ms, bench::rss(daemon->pid())));
    return true;
  }

  void stop_daemon() {
    if (!daemon) return;
    daemon->signal(SIGTERM);
    if (daemon->wait(30s).exit_code == -1) say("  (the daemon did not stop within 30 s after SIGTERM; killed)");
    daemon.reset();
  }
};

// The daemon's resident memory while something runs: sampled every 10 ms, with the
// kernel's high-water mark reset first (writing 5 to clear_refs), so the peak seen is
// the peak of this stretch only.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid) : pid_(pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    before_ = bench::proc_status_kib(pid, "VmRSS");
    peak_ = before_;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        peak_ = std::max(peak_.load(), bench::proc_status_kib(pid_, "VmRSS"));
        std::this_thread::sleep_for(10ms);
      }
    });
  }

  // Stops sampling; `settle` later the resident memory is read again as "after".
  void finish(std::chrono::milliseconds settle = 2s) {
    thread_.request_stop();
    thread_.join();
    peak_ = std::max(peak_.load(), bench::proc_status_kib(pid_, "VmHWM"));
    std::this_thread::sleep_for(settle);
    after_ = bench::proc_status_kib(pid_, "VmRSS");
  }

  std::string text() const {
    return fmt::format("resident {:.1f} MiB before, peak +{:.1f} MiB, after +{:.1f} MiB", before_ / 1024.0,
                       (peak_ - before_) / 1024.0, (after_ - before_) / 1024.0);
  }

 private:
  pid_t pid_;
  long long before_ = 0;
  std::atomic<long long> peak_{0};
  long long after_ = 0;
  std::jthread thread_;
};

// ---------------------------------------------------------------------------------
// start

// The first section to run on the vault, so the first start builds the index.
void section_start(Bench& b) {
  say("== start");
  std::unique_ptr<e2e::Daemon>& daemon = b.daemon;
  b.stop_daemon();
  const double cold = bench::time_to_port_file(b.sandbox, daemon);
  if (!daemon->wait_for_err("Watching for changes", 600s)) return;
  say(fmt::format("start to port file, index not built yet: {:.1f} ms", cold));
  b.stop_daemon();
  const double warm = bench::time_to_port_file(b.sandbox, daemon);
  const auto ready = Clock::now();
  if (!daemon->wait_for_err("Watching for changes", 600s)) return;
  say(fmt::format("start to port file, index built: {:.1f} ms (caught up {:.0f} ms later)", warm, ms_since(ready)));
  b.stop_daemon();
}

// ---------------------------------------------------------------------------------
// throughput

// A free loopback port (the system's pick, released again for the child to bind).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// nginx as a child of its own: private prefix, configuration, logs, temporary folders
// and pid file under `prefix`, in the foreground, serving `body` at /status on `port`.
// Stopped (SIGQUIT, then SIGKILL) when destroyed. Nothing of the system's nginx is
// read or touched.
class Nginx {
 public:
  Nginx(const fs::path& prefix, std::uint16_t port, const std::string& body) : prefix_(prefix) {
    for (const char* dir : {"conf", "html", "logs", "tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"})
      fs::create_directories(prefix / dir);
    std::ofstream(prefix / "html" / "status.json", std::ios::binary) << body;
    // Workers drop to `user`; under root that would be nobody, who cannot enter the
    // private temporary folder, so they stay root there.
    const std::string user = ::geteuid() == 0 ? "user root root;\n" : "";
    const std::string p = prefix.string();
    std::ofstream(prefix / "conf" / "nginx.conf")
        << user << "worker_processes auto;\n"
        << "pid " << p << "/logs/nginx.pid;\n"
        << "error_log " << p << "/logs/error.log warn;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n"
        << "  access_log off;\n"
        << "  default_type application/json;\n"
        << "  keepalive_requests 1000000;\n"
        << "  client_body_temp_path " << p << "/tmp/body;\n"
        << "  proxy_temp_path " << p << "/tmp/proxy;\n"
        << "  fastcgi_temp_path " << p << "/tmp/fastcgi;\n"
        << "  uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
        << "  scgi_temp_path " << p << "/tmp/scgi;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port << ";\n"
        << "    root " << p << "/html;\n"
        << "    location = /status { try_files /status.json =404; }\n"
        << "  }\n"
        << "}\n";
    auto program = platform::find_on_path("nginx");
    if (!program) program = "/usr/sbin/nginx";
    std::vector<std::string> args = {program->string(), "-p",      p + "/", "-c", p + "/conf/nginx.conf",
                                     "-e",              p + "/logs/error.log", "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = p + "/logs/stderr.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (::posix_spawn(&pid_, program->c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);  // graceful: the master stops its workers
    const auto deadline = Clock::now() + 10s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  bool started() const { return pid_ > 0; }
  std::string log() const { return e2e::read_file(prefix_ / "logs" / "stderr.log") + e2e::read_file(prefix_ / "logs" / "error.log"); }

 private:
  fs::path prefix_;
  pid_t pid_ = -1;
};

struct WrkFigures {
  double requests_per_s = 0;
  std::string latency, errors;
};

WrkFigures run_wrk(std::uint16_t port, const std::string& path) {
  WrkFigures figures;
  auto program = platform::find_on_path("wrk");
  if (!program) {
    say("wrk is not installed (scripts/setup installs it)");
    return figures;
  }
  const std::vector<std::string> args = {"-t4", "-c50", "-d10s", "--timeout", "5s",
                                         fmt::format("http://127.0.0.1:{}{}", port, path)};
  platform::RunOptions options;
  options.timeout = 40s;
  auto done = platform::run_process(*program, args, options);
  if (!done || done->exit_code != 0) {
    say("wrk failed: " + (done ? done->err : done.error().display()));
    return figures;
  }
  // wrk's report: "    Latency   1.2ms  0.3ms  9.8ms  75%", "Requests/sec: 1234.5", and
  // lines for socket errors and non-2xx replies when there were any.
  const std::string& out = done->out;
  auto line_from = [&](std::string_view start) -> std::string {
    const auto at = out.find(start);
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
  };
  if (const std::string line = line_from("Requests/sec:"); !line.empty())
    figures.requests_per_s = std::strtod(line.c_str() + 13, nullptr);
  if (const std::string line = line_from("Latency"); !line.empty()) {
    char mean[32] = "", stdev[32] = "", max[32] = "";
    if (std::sscanf(line.c_str(), "Latency %31s %31s %31s", mean, stdev, max) == 3)
      figures.latency = fmt::format("latency mean {}, stdev {}, max {}", mean, stdev, max);
  }
  for (const char* what : {"Socket errors:", "Non-2xx or 3xx responses:"})
    if (const std::string line = line_from(what); !line.empty()) figures.errors += "; " + line;
  return figures;
}

void section_throughput(Bench& b) {
  say("== throughput (wrk: 4 threads, 50 connections, 10 s, keep-alive)");
  if (!b.start_daemon()) return;
  const RawReply status = fresh_request(b.port, get_request(b.port, "/status"), 5s);
  if (status.status != 200) {
    say(fmt::format("/status answered {} before the run; skipped", status.status));
    return;
  }
  const WrkFigures daemon = run_wrk(b.port, "/status");
  say(fmt::format("daemon /status ({} byte body): {:.0f} req/s; {}{}", status.body.size(), daemon.requests_per_s,
                  daemon.latency, daemon.errors));
  b.stop_daemon();  // nginx gets the machine to itself as the daemon had

  const std::uint16_t port = free_port();
  std::optional<Nginx> nginx;
  nginx.emplace(b.sandbox.root() / "nginx", port, status.body);
  const auto ready = Clock::now() + 10s;
  RawReply probe;
  while (nginx->started() && Clock::now() < ready) {
    probe = fresh_request(port, get_request(port, "/status"), 1s);
    if (probe.status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  if (probe.status != 200) {
    say("nginx did not serve the file within 10 s:\n" + nginx->log());
    return;
  }
  const WrkFigures file = run_wrk(port, "/status");
  nginx.reset();
  say(fmt::format("nginx, static file of {} bytes (worker_processes auto): {:.0f} req/s; {}{}", probe.body.size(),
                  file.requests_per_s, file.latency, file.errors));
  if (file.requests_per_s > 0)
    say(fmt::format("daemon / nginx: {:.3f}", daemon.requests_per_s / file.requests_per_s));
}

// ---------------------------------------------------------------------------------
// latency

struct LatencyRun {
  std::vector<double> ms;
  std::size_t failed = 0;
};

// Up to `count` /status requests, each on a new connection and given `limit` to be
// answered, until `until`.
LatencyRun fresh_status(std::uint16_t port, std::size_t count, std::chrono::milliseconds limit,
                        Clock::time_point until) {
  LatencyRun run;
  const std::string request = get_request(port, "/status");
  while (run.ms.size() + run.failed < count && Clock::now() < until) {
    const auto start = Clock::now();
    if (fresh_request(port, request, limit).status == 200)
      run.ms.push_back(ms_since(start));
    else
      ++run.failed;
  }
  return run;
}

std::string latency_text(const LatencyRun& run) {
  const auto p = bench::percentiles(run.ms);
  return fmt::format("p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms ({} answered, {} not answered in time)", p.p50,
                     p.p99, p.max, p.n, run.failed);
}

// Open /progress streams, read on one thread: for each, whether its head came, how
// many rebuild events it saw, whether the completion came, and "missed events" notes.
class Streams {
 public:
  struct Stream {
    int fd = -1;
    bool headed = false, closed = false, complete = false;
    std::size_t rebuild_events = 0, missed = 0;
    std::string pending;  // an unfinished line
  };

  Streams(std::uint16_t port, std::size_t count) : streams_(count) {
    const std::string request =
        fmt::format("GET /progress HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/event-stream\r\n\r\n", port);
    for (auto& s : streams_) {
      const auto deadline = Clock::now() + 2s;
      s.fd = connect_to(port, deadline);
      if (s.fd < 0 || !send_all(s.fd, request, deadline)) s.closed = true;
    }
    thread_ = std::jthread([this](std::stop_token stop) { read_loop(stop); });
  }

  ~Streams() {
    thread_.request_stop();
    thread_.join();
    for (auto& s : streams_)
      if (s.fd >= 0) ::close(s.fd);
  }

  struct Counts {
    std::size_t headed = 0, closed = 0, complete = 0, every_event = 0, missed = 0, most_events = 0;
    std::size_t waiting = 0;  // answered, still open, not complete yet
    std::optional<double> first_complete_ms;
  };

  Counts counts(Clock::time_point rebuild_start) const {
    std::lock_guard lock(mutex_);
    Counts c;
    for (auto& s : streams_) c.most_events = std::max(c.most_events, s.rebuild_events);
    for (auto& s : streams_) {
      c.headed += s.headed;
      c.closed += s.closed;
      c.complete += s.complete;
      c.missed += s.missed > 0;
      c.waiting += s.headed && !s.closed && !s.complete;
      c.every_event += s.complete && s.missed == 0 && s.rebuild_events == c.most_events;
    }
    if (first_complete_)
      c.first_complete_ms = std::chrono::duration<double, std::milli>(*first_complete_ - rebuild_start).count();
    return c;
  }

 private:
  void read_loop(std::stop_token stop) {
    std::vector<pollfd> fds(streams_.size());
    char buffer[65536];
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < streams_.size(); ++i)
        fds[i] = {streams_[i].closed ? -1 : streams_[i].fd, POLLIN, 0};
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < streams_.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Stream& s = streams_[i];
        const ssize_t n = ::recv(s.fd, buffer, sizeof(buffer), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          s.closed = true;
          continue;
        }
        s.pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = s.pending.find('\n', start)) != std::string::npos; start = end + 1)
          take_line(s, std::string_view(s.pending).substr(start, end - start));
        s.pending.erase(0, start);
      }
    }
  }

  void take_line(Stream& s, std::string_view line) {
    if (line.starts_with("HTTP/1.") && status_of(line) == 200) s.headed = true;
    if (line.starts_with("event: index-rebuild-")) ++s.rebuild_events;
    if (line.starts_with("event: index-rebuild-complete")) {
      s.complete = true;
      if (!first_complete_) first_complete_ = Clock::now();
    }
    if (line.starts_with(": missed")) ++s.missed;
  }

  std::vector<Stream> streams_;
  std::optional<Clock::time_point> first_complete_;
  mutable std::mutex mutex_;
  std::jthread thread_;
};

// Connections that send a request head one byte every `every`, never finishing it
// within the run; one that the server closes is opened again.
class SlowClients {
 public:
  SlowClients(std::uint16_t port, std::size_t count, std::chrono::milliseconds every)
      : port_(port), every_(every), clients_(count) {
    head_ = fmt::format("GET /status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Slow: {}", port, std::string(4096, 'a'));
    const auto now = Clock::now();
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      clients_[i].fd = connect_to(port_, now + 2s);
      if (clients_[i].fd >= 0) ++connected_;
      open_ = connected_;
      // Spread over the interval so the server sees a steady trickle.
      clients_[i].next = now + every_ * static_cast<long long>(i) / static_cast<long long>(count);
    }
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }

  ~SlowClients() {
    thread_.request_stop();
    thread_.join();
    for (auto& c : clients_)
      if (c.fd >= 0) ::close(c.fd);
  }

  std::size_t connected() const { return connected_; }
  std::size_t reopened() const { return reopened_; }
  std::size_t open_now() const { return open_; }

 private:
  struct Client {
    int fd = -1;
    std::size_t sent = 0;
    Clock::time_point next;
  };

  void loop(std::stop_token stop) {
    char sink[4096];
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      for (auto& c : clients_) {
        if (stop.stop_requested()) break;
        if (now < c.next) continue;
        c.next = now + every_;
        bool gone = c.fd < 0;
        if (!gone && readable(c.fd, 0)) {  // an answer (a refusal) or the end: either way it is over
          [[maybe_unused]] const ssize_t n = ::recv(c.fd, sink, sizeof(sink), 0);
          gone = true;
        }
        if (!gone) gone = ::send(c.fd, head_.data() + c.sent % head_.size(), 1, MSG_NOSIGNAL) != 1;
        if (gone) {
          if (c.fd >= 0) {
            ::close(c.fd);
            --open_;
          }
          c.fd = connect_to(port_, Clock::now() + 1s);
          if (c.fd >= 0) ++open_;
          c.sent = 0;
          ++reopened_;
          continue;
        }
        ++c.sent;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::uint16_t port_;
  std::chrono::milliseconds every_;
  std::string head_;
  std::vector<Client> clients_;
  std::size_t connected_ = 0;
  std::atomic<std::size_t> reopened_{0}, open_{0};
  std::jthread thread_;
};

void section_latency(Bench& b) {
  constexpr std::size_t kRequests = 1000, kSlow = 1000, kStreams = 500;
  say(fmt::format("== latency (/status, new connection per request, {} requests)", kRequests));
  if (!b.start_daemon()) return;
  fresh_status(b.port, 50, 5s, Clock::now() + 10s);  // warm up
  say("idle: " + latency_text(fresh_status(b.port, kRequests, 5s, Clock::now() + 60s)));

  const auto load_start = Clock::now();
  Streams streams(b.port, kStreams);
  // The streams get a moment to be served before the rest of the load arrives.
  bench::Clock::time_point open_by = Clock::now() + 10s;
  while (Clock::now() < open_by && streams.counts(load_start).headed < kStreams) std::this_thread::sleep_for(20ms);
  const auto opened = streams.counts(load_start);
  say(fmt::format("/progress streams: {} of {} answered within {:.0f} ms", opened.headed, kStreams,
                  ms_since(load_start)));

  // The streams alone first, so a starved server shows which part of the load did it.
  say("with the streams alone: " + latency_text(fresh_status(b.port, 200, 5s, Clock::now() + 15s)));

  SlowClients slow(b.port, kSlow, 3s);
  say(fmt::format("slow connections: {} of {} connected (one head byte every 3 s each)", slow.connected(), kSlow));

  const auto rebuild_start = Clock::now();
  std::atomic<int> rebuild_status{-1};
  std::atomic<double> rebuild_reply_ms{0};
  std::jthread rebuild([&] {
    const RawReply r = fresh_request(b.port,
                                     fmt::format("POST /index/rebuild HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                                                 "application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{{}}",
                                                 b.port),
                                     60s);
    rebuild_reply_ms = ms_since(rebuild_start);
    rebuild_status = r.status;
  });

  const LatencyRun loaded = fresh_status(b.port, kRequests, 5s, Clock::now() + 60s);
  say("under load: " + latency_text(loaded) + fmt::format(" ({:.0f} ms of requests)", ms_since(rebuild_start)));

  // The rebuild runs on: every stream that was answered should see it end.
  const auto wait_until = rebuild_start + 180s;
  while (Clock::now() < wait_until) {
    const auto c = streams.counts(rebuild_start);
    if (c.complete > 0 && c.waiting == 0 && rebuild_status != -1) break;
    if (c.complete == 0 && rebuild_status == 0) break;  // the rebuild was never accepted
    std::this_thread::sleep_for(100ms);
  }
  rebuild.join();
  const auto c = streams.counts(rebuild_start);
  say(fmt::format("POST /index/rebuild: status {} after {:.0f} ms; completion on the first stream after {}",
                  rebuild_status.load(), rebuild_reply_ms.load(),
                  c.first_complete_ms ? fmt::format("{:.0f} ms", *c.first_complete_ms) : std::string("(never)")));
  say(fmt::format("streams: {} of {} answered, {} got index-rebuild-complete, {} got every rebuild event ({} each), "
                  "{} were told of missed events, {} closed by the daemon",
                  c.headed, kStreams, c.complete, c.every_event, c.most_events, c.missed, c.closed));
  say(fmt::format("slow connections: {} open at the end, {} reopened after the daemon closed them", slow.open_now(),
                  slow.reopened()));
  b.stop_daemon();
}

// ---------------------------------------------------------------------------------
// uploads and limits

enum class Framing { declared, chunked };

struct Upload {
  int status = 0;
  std::uint64_t sent = 0;       // body bytes sent before the reply (or in all)
  bool answered_early = false;  // the reply came before the whole body was sent
  double ms = 0;
  std::string body;
};

// A body of `size` bytes to `path`, sent in 1 MiB pieces; sending stops as soon as a
// reply arrives. `head_wait` first waits that long after the head alone, to see
// whether a refusal comes before any of the body.
Upload upload(std::uint16_t port, const std::string& path, std::uint64_t size, Framing framing,
              std::chrono::milliseconds limit, std::chrono::milliseconds head_wait = 0ms) {
  Upload result;
  const auto start = Clock::now();
  const auto deadline = start + limit;
  const int fd = connect_to(port, deadline);
  if (fd < 0) return result;
  std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: audio/wav\r\n", path, port);
  head += framing == Framing::declared ? fmt::format("Content-Length: {}\r\n", size) : "Transfer-Encoding: chunked\r\n";
  head += "Connection: close\r\n\r\n";
  std::string piece(1 << 20, '\0');
  std::memcpy(piece.data(), "RIFF\xff\xff\xff\xffWAVEfmt ", 16);
  bool open = send_all(fd, head, deadline);
  if (open && head_wait > 0ms && readable(fd, static_cast<int>(head_wait.count()))) result.answered_early = true;
  while (open && !result.answered_early && result.sent < size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - result.sent));
    const std::string_view data(piece.data(), n);
    if (framing == Framing::chunked)
      open = send_all(fd, fmt::format("{:x}\r\n", n), deadline) && send_all(fd, data, deadline) &&
             send_all(fd, "\r\n", deadline);
    else
      open = send_all(fd, data, deadline);
    if (!open) break;
    result.sent += n;
    if (result.sent < size && readable(fd, 0)) result.answered_early = true;
  }
  if (open && !result.answered_early && framing == Framing::chunked) send_all(fd, "0\r\n\r\n", deadline);
  if (!open) result.answered_early = readable(fd, 0);
  const RawReply reply = read_reply(fd, deadline);
  result.status = reply.status;
  result.body = reply.body.substr(0, 160);
  result.ms = ms_since(start);
  ::close(fd);
  return result;
}

std::string upload_text(const Upload& u, std::uint64_t size) {
  return fmt::format("status {} after {:.0f} ms, {} of {} body bytes sent{}{}", u.status, u.ms, u.sent, size,
                     u.answered_early ? " (answered before the body was all sent)" : "",
                     u.body.empty() ? "" : ", reply " + u.body);
}

void section_uploads(Bench& b) {
  // The route takes at most 512 MiB, so the largest round size under it is the default.
  const char* env = std::getenv("LV_BENCH_UPLOAD_MB");
  const std::uint64_t mb = env && *env ? std::strtoull(env, nullptr, 10) : 500;
  const std::uint64_t size = mb * 1'000'000;
  say(fmt::format("== uploads ({} MB to /transcriptions/record?ext=wav)", mb));
  // Each measurement on a daemon of its own, so what an earlier upload left allocated
  // is not counted twice.
  const std::string path = "/transcriptions/record?ext=wav";
  for (const auto framing : {Framing::declared, Framing::chunked}) {
    const char* name = framing == Framing::declared ? "declared length" : "chunked";
    {
      if (!b.start_daemon()) return;
      MemoryWatch memory(b.daemon->pid());
      const Upload u = upload(b.port, path, size, framing, 300s);
      memory.finish();
      say(fmt::format("one, {}: {}; {}", name, upload_text(u, size), memory.text()));
    }
    {
      if (!b.start_daemon()) return;
      MemoryWatch memory(b.daemon->pid());
      std::vector<Upload> done(4);
      {
        std::vector<std::jthread> threads;
        for (auto& d : done) threads.emplace_back([&] { d = upload(b.port, path, size, framing, 300s); });
      }
      memory.finish();
      std::string statuses;
      for (auto& d : done) statuses += fmt::format("{}{} ({:.0f} ms)", statuses.empty() ? "" : ", ", d.status, d.ms);
      say(fmt::format("four at once, {}: statuses {}; {}", name, statuses, memory.text()));
    }
  }
  b.stop_daemon();
}

// A request whose head is `head` (through its blank line), and what came back.
void oversized_head(Bench& b, const std::string& name, const std::string& head) {
  MemoryWatch memory(b.daemon->pid());
  const auto deadline = Clock::now() + 30s;
  const int fd = connect_to(b.port, deadline);
  RawReply reply;
  bool sent = false;
  if (fd >= 0) {
    sent = send_all(fd, head, deadline);
    reply = read_reply(fd, deadline);
    ::close(fd);
  }
  memory.finish(500ms);
  say(fmt::format("{} ({} bytes): {}{}; {}", name, head.size(),
                  reply.status ? fmt::format("status {}", reply.status) : std::string("no reply"),
                  sent ? "" : " (the daemon stopped reading before the head was all sent)", memory.text()));
}

void section_limits(Bench& b) {
  say("== limits");
  if (!b.start_daemon()) return;
  const std::string path = "/transcriptions/record?ext=wav";
  const std::uint64_t over = 600ull << 20;  // 600 MiB, over the route's 512 MiB
  {
    const Upload u = upload(b.port, path, over, Framing::declared, 120s, 3s);
    say(fmt::format("declared 600 MiB: {}{}", upload_text(u, over),
                    u.answered_early && u.sent == 0 ? " -- refused before any of the body was sent" : ""));
  }
  {
    MemoryWatch memory(b.daemon->pid());
    const std::uint64_t size = 600'000'000;
    const Upload u = upload(b.port, path, size, Framing::chunked, 120s);
    memory.finish();
    say(fmt::format("chunked 600 MB (no length declared): {}; {}", upload_text(u, size), memory.text()));
  }

  const std::string start = fmt::format("GET /status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", b.port);
  oversized_head(b, "1 MB head field", start + "X-Big: " + std::string(1'000'000, 'a') + "\r\nConnection: close\r\n\r\n");
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += fmt::format("X-Line-{}: v\r\n", i);
  oversized_head(b, "10,000 head lines", start + lines + "Connection: close\r\n\r\n");

  {
    // Three requests in one write; the last asks for the connection to be closed, so a
    // server that keeps connections open still ends the exchange.
    const std::string three = get_request(b.port, "/status", false) + get_request(b.port, "/status", false) +
                              get_request(b.port, "/status", true);
    const auto deadline = Clock::now() + 10s;
    const int fd = connect_to(b.port, deadline);
    std::string got;
    if (fd >= 0 && send_all(fd, three, deadline)) got = read_all(fd, 2s, deadline);
    if (fd >= 0) ::close(fd);
    std::size_t answers = 0;
    for (std::size_t at = 0; (at = got.find("HTTP/1.", at)) != std::string::npos; at += 7) ++answers;
    say(fmt::format("pipelining: 3 requests in one write, {} answers", answers));
  }
  b.stop_daemon();
}

// Room for the latency section's 1,500 connections on both sides: the daemon inherits
// this limit from the benchmark.
void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  say(fmt::format("open files limit: {} (the daemon inherits it)", static_cast<unsigned long long>(limit.rlim_cur)));
}

}  // namespace

int main(int argc, char** argv) {
  // Options meant for the other benchmarks (scripts/bench passes its arguments to each)
  // are passed over.
  std::string which = "all";
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') {
      which = argv[i];
      break;
    }
  const std::vector<std::string> known = {"start", "throughput", "latency", "uploads", "limits", "all"};
  if (std::find(known.begin(), known.end(), which) == known.end()) {
    std::fprintf(stderr, "usage: %s [start|throughput|latency|uploads|limits|all]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  raise_open_files_limit();

  Bench b;
  b.sandbox.env["LV_LOG"] = "warn";
  b.notes = bench::note_count();
  bench::generate_vault(b.sandbox.registry(), b.notes);
  say(fmt::format("vault of {} notes", b.notes));

  const bool all = which == "all";
  if (all || which == "start") section_start(b);
  if (all || which == "throughput") section_throughput(b);
  if (all || which == "latency") section_latency(b);
  if (all || which == "uploads") section_uploads(b);
  if (all || which == "limits") section_limits(b);
  b.stop_daemon();
  return 0;
}
