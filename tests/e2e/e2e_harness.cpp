#include "tests/e2e/e2e_harness.h"

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core-lib/services/config_service.h"
#include "core-lib/utils/paths.h"
#include "core-lib/utils/sqlite.h"
#include "platform/process.h"
#include "platform/testing/scoped_env.h"

extern char** environ;

namespace lumvale::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

Sandbox::Sandbox(bool onboarded) : daemon_program(LV_DAEMON_PATH), onboarded_(onboarded) {
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  env.erase("LV_APP_PID");
  env.erase("CLAUDE_CONFIG_DIR");
  env["HOME"] = (root() / "home").string();
  env["XDG_DATA_HOME"] = (root() / "data").string();
  env["XDG_CONFIG_HOME"] = (root() / "config").string();
  env["XDG_CACHE_HOME"] = (root() / "cache").string();
  env["XDG_STATE_HOME"] = (root() / "state").string();
  env["LV_CONFIG_DIR"] = (vault() / ".scribbet").string();
  env["LV_LOG"] = "info";
  fs::create_directories(root() / "home");
  fs::create_directories(registry());
  write_config("");
}

void Sandbox::write_config(const std::string& extra_members) const {
  std::string config =
      R"({"onboarding_complete": true, "onboarding_step": 0, "selected_assets": [],
          "photos_permission_granted": false, "full_disk_access_granted": false,
          "install_id": "18a4c2f1e0b9d3a7-5f3e2d1c0b4a6978")";
  if (onboarded_)
    config += R"(, "lumvale_path": ")" + vault().string() +
              R"(", "active_identity_id": "ann", "identities": [{"id": "ann", "display_name": "Ann",
              "created_at": "2024-01-01T00:00:00+00:00", "is_default": true}])";
  else  // a fresh install whose bootstrap already ran: onboarding not finished
    config += R"(, "completed_migrations": ["fresh_install_bootstrap"])";
  if (!extra_members.empty()) config += ", " + extra_members;
  write(vault() / ".scribbet" / "config.json", config + "}\n");
}

void Sandbox::enable_transcription(const std::string& extra_members, bool cpu_only) const {
  std::string members =
      R"("features": {"transcribe_audio": true, "capture_voice_memos": true}, "whisper_model": "tiny", )"
      R"("cpu_only_transcription": )" + std::string(cpu_only ? "true" : "false");
  if (!extra_members.empty()) members += ", " + extra_members;
  write_config(members);
  // A sparse file of the size the installed-model check expects: the stand-in engine
  // never reads it.
  const fs::path model = root() / "data" / "Pelmora" / "models" / "ggml-tiny.bin";
  fs::create_directories(model.parent_path());
  std::ofstream(model, std::ios::binary | std::ios::app).close();
  fs::resize_file(model, 75'000'000);
}

void Sandbox::install_engine() {
  const fs::path bin = root() / "bin";
  fs::create_directories(bin);
  auto place = [&](const fs::path& from) {
    const fs::path to = bin / from.filename();
    std::error_code ec;
    fs::remove(to, ec);
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
  };
  daemon_program = place(LV_DAEMON_PATH);
  place(tool_path("murmel"));
}

fs::path Sandbox::state_folder() const {
  // The daemon's own rule, evaluated under the sandbox's environment.
  platform::testing::ScopedEnv scoped;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "LV_CONFIG_DIR"})
    scoped.set(name, env.at(name));
  services::clear_config_cache();
  fs::path folder = utils::vault_cache_dir();
  services::clear_config_cache();
  return folder;
}

fs::path Sandbox::logs_folder() const {
  platform::testing::ScopedEnv scoped;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "LV_CONFIG_DIR"})
    scoped.set(name, env.at(name));
  return utils::logs_folder();
}

fs::path Sandbox::write_memo(const std::string& name, const std::string& transcript) const {
  const fs::path note = registry() / "ann" / "voice" / "2024" / (name + ".md");
  write(note, "---\nstatus: done\naudio_status: done\ncaptured_at: 2024-05-01T10:00:00Z\nmedia_type: audio\n"
              "transcription: \"" + transcript + "\"\n---\n# Memo\n");
  return note;
}

Daemon::Daemon(const Sandbox& sandbox, std::vector<std::string> args, std::map<std::string, std::string> extra_env)
    : sandbox_(sandbox) {
  static int serial = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
  out_ = sandbox.root() / ("daemon-" + tag + ".out");
  err_ = sandbox.root() / ("daemon-" + tag + ".err");

  std::map<std::string, std::string> env = sandbox.env;
  for (auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> env_text;
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), sandbox.daemon_program.string());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (::posix_spawn(&pid_, sandbox.daemon_program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Daemon::~Daemon() {
  if (pid_ > 0 && !finished_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Daemon::signal(int sig) const { ::kill(pid_, sig); }

Finished Daemon::wait(std::chrono::milliseconds limit) {
  if (finished_) return *finished_;
  Finished done;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      done.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      finished_ = done;
      break;
    }
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  done.out = slurp(out_);
  done.err = slurp(err_);
  if (finished_) finished_ = done;
  return done;
}

std::string Daemon::err_so_far() const { return slurp(err_); }

std::optional<std::uint16_t> Daemon::wait_for_port(std::chrono::milliseconds limit) const {
  const fs::path file = sandbox_.port_file();
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::string text = slurp(file);
    if (!text.empty()) return static_cast<std::uint16_t>(std::stoul(text));
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

bool Daemon::wait_for_err(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (err_so_far().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Finished run_daemon(const Sandbox& sandbox, std::vector<std::string> args, std::chrono::milliseconds limit) {
  Daemon daemon(sandbox, std::move(args));
  return daemon.wait(limit);
}

HttpReply http(std::uint16_t port, const std::string& method, const std::string& path,
               const std::map<std::string, std::string>& headers, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  httplib::Headers h;
  for (auto& [k, v] : headers) h.emplace(k, v);
  httplib::Result r = method == "GET"    ? client.Get(path, h)
                      : method == "HEAD" ? client.Head(path, h)
                      : method == "DELETE"
                          ? client.Delete(path, h)
                          : client.Post(path, h, body, headers.count("Content-Type") ? headers.at("Content-Type")
                                                                                      : "application/json");
  HttpReply reply;
  if (!r) return reply;
  reply.status = r->status;
  for (auto& [k, v] : r->headers) reply.headers[k] = v;
  reply.body = r->body;
  return reply;
}

std::string read_stream(std::uint16_t port, const std::string& path, const std::string& until,
                        std::chrono::milliseconds limit, const std::function<void()>& started) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(limit).count() + 1, 0);
  std::string text;
  const auto deadline = Clock::now() + limit;
  client.Get(
      path,
      [&](const httplib::Response& response) {
        text += "HTTP " + std::to_string(response.status) + "\n";
        for (auto& [k, v] : response.headers) text += k + ": " + v + "\n";
        text += "\n";
        if (started) started();
        return true;
      },
      [&](const char* data, std::size_t size) {
        text.append(data, size);
        return text.find(until) == std::string::npos && Clock::now() < deadline;
      });
  return text;
}

long long item_count(const Sandbox& sandbox) {
  auto db = utils::Database::open(sandbox.state_folder() / "registry_index.sqlite", SQLITE_OPEN_READONLY);
  if (!db) return -1;
  auto q = db->prepare("SELECT COUNT(*) FROM registry_items");
  if (!q) return -1;
  auto step = q->step();
  if (!step || *step != utils::Statement::Step::row) return -1;
  return q->column_int64(0);
}

}  // namespace lumvale::e2e

namespace lumvale::e2e {

std::vector<std::string> index_query(const Sandbox& sandbox, const std::string& sql) {
  std::vector<std::string> rows;
  auto db = utils::Database::open(sandbox.state_folder() / "registry_index.sqlite", SQLITE_OPEN_READONLY);
  if (!db) return rows;
  auto q = db->prepare(sql);
  if (!q) return rows;
  for (;;) {
    auto step = q->step();
    if (!step || *step != utils::Statement::Step::row) break;
    rows.emplace_back(q->column_text(0));
  }
  return rows;
}

fs::path tool_path(const std::string& name) { return fs::path(LV_TOOLS_DIR) / name; }

bool run_program(const std::vector<std::string>& argv) {
  auto program = platform::find_on_path(argv[0]);
  if (!program) return false;
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  platform::RunOptions options;
  options.timeout = std::chrono::seconds(60);
  auto done = platform::run_process(*program, args, options);
  return done && done->exit_code == 0;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (check()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string read_file(const fs::path& path) { return slurp(path); }

}  // namespace lumvale::e2e
