// The end-to-end tests' tools: a private vault with its settings home, the built
// daemon started in it as a child process (output to files, stdin from /dev/null),
// and a small HTTP client that speaks to it the way the app does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace lumvale::e2e {

using namespace std::chrono_literals;

// A temporary HOME, XDG folders and a vault with its edition folder. Onboarded (main
// folder and an active identity "ann") unless told otherwise.
class Sandbox {
 public:
  explicit Sandbox(bool onboarded = true);

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path vault() const { return root() / "vault"; }
  std::filesystem::path registry() const { return vault() / "Registry"; }
  // The vault's state folder, where the index and the port file live.
  std::filesystem::path state_folder() const;
  std::filesystem::path port_file() const { return state_folder() / "daemon.port"; }
  // The daemon's logs folder (statistics files live there).
  std::filesystem::path logs_folder() const;

  // Writes a voice-memo note below Registry/ann/voice/2024 with this transcript.
  std::filesystem::path write_memo(const std::string& name, const std::string& transcript) const;

  // Rewrites the settings with these further members (JSON text without braces, e.g.
  // R"("whisper_model": "tiny")"); empty restores the plain settings.
  void write_config(const std::string& extra_members) const;

  // Transcription of every recording on (not only the app's own: capture_voice_memos),
  // model "tiny" (on the processor unless `cpu_only` is false), a model file of the expected size
  // in place, and the settings' extra members after those.
  void enable_transcription(const std::string& extra_members = "", bool cpu_only = true) const;

  // Lays out the daemon as an install does, with the speech engine stand-in beside it
  // (hard links into root()/bin, copies where links can't be made); later daemons of
  // this sandbox run from there.
  void install_engine();

  // The daemon program the sandbox's daemons run.
  std::filesystem::path daemon_program;

  // The child's environment: this process's, with the sandbox's folders over it.
  std::map<std::string, std::string> env;

 private:
  testing::TempDir dir_;
  bool onboarded_ = true;
};

struct Finished {
  int exit_code = -1;  // -1 when it ended by a signal or did not end in time
  std::string out;
  std::string err;
};

// The daemon as a child process.
class Daemon {
 public:
  Daemon(const Sandbox& sandbox, std::vector<std::string> args,
         std::map<std::string, std::string> extra_env = {});
  ~Daemon();  // kills it if it still runs
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the end; exit_code -1 when it did not end within `limit`.
  Finished wait(std::chrono::milliseconds limit = 60s);
  std::string err_so_far() const;
  // Polls until the port file holds a port.
  std::optional<std::uint16_t> wait_for_port(std::chrono::milliseconds limit = 30s) const;
  // Polls until standard error contains `text`.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = 30s) const;

 private:
  const Sandbox& sandbox_;
  pid_t pid_ = -1;
  std::filesystem::path out_, err_;
  std::optional<Finished> finished_;
};

// A test suite that shares one daemon (started on a sandbox of its own before the
// suite's first test, ended after its last) among its tests; `Suite` is the suite's
// own class, so every suite gets its own daemon.
template <class Suite>
class OneDaemonSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sandbox_ = new Sandbox();
    daemon_ = new Daemon(*sandbox_, {"daemon", "--port", "0"});
    auto port = daemon_->wait_for_port();
    ASSERT_TRUE(port) << daemon_->err_so_far();
    port_ = *port;
    host_ = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete sandbox_;
  }

  static inline Sandbox* sandbox_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline std::string host_;  // "Host: 127.0.0.1:<port>\r\n"
};

// Runs the daemon to its end.
Finished run_daemon(const Sandbox& sandbox, std::vector<std::string> args, std::chrono::milliseconds limit = 60s);

struct HttpReply {
  int status = 0;  // 0: no reply
  std::map<std::string, std::string> headers;
  std::string body;
};

// One request to 127.0.0.1:`port`; `headers` may replace Host or add Origin.
HttpReply http(std::uint16_t port, const std::string& method, const std::string& path,
               const std::map<std::string, std::string>& headers = {}, const std::string& body = "");

// Reads an event stream for up to `limit`, returning its raw text once `until` shows
// up in it (or the time is up). `started` runs once the stream's headers are in.
std::string read_stream(std::uint16_t port, const std::string& path, const std::string& until,
                        std::chrono::milliseconds limit, const std::function<void()>& started = {});

// Rows of registry_items in the sandbox's index.
long long item_count(const Sandbox& sandbox);

// The first column of every row of `sql` run on the sandbox's index (read-only), as text.
std::vector<std::string> index_query(const Sandbox& sandbox, const std::string& sql);

// The built stand-ins (tools/...).
std::filesystem::path tool_path(const std::string& name);

// Runs a program found on PATH (argv[0]) to its end, 60 s at most; true when it exited 0.
bool run_program(const std::vector<std::string>& argv);

// Polls `check` every 50 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit);

// The whole text of a file ("" when unreadable).
std::string read_file(const std::filesystem::path& path);

}  // namespace lumvale::e2e
