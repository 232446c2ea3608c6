// The built daemon, driven as the app and a person drive it: its command line, the
// one-shot index, the HTTP API on 127.0.0.1, the progress stream and the ways it ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/child_process.h"
#include "tests/e2e/e2e_harness.h"

namespace lumvale::e2e {
namespace {

namespace fs = std::filesystem;

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(DaemonCommandLine, answers_version_help_and_usage_errors) {
  Sandbox sandbox;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_part;
  };
  const Case cases[] = {
      {{"--version"}, 0, "scribbet 0.7.2 (6ee17a160 HEAD)\n"},
      {{}, 0, "daemon"},
      {{"daemon", "--port", "65536"}, 2, ""},
      {{"frobnicate"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Finished done = run_daemon(sandbox, c.args);
    EXPECT_EQ(done.exit_code, c.exit_code) << done.err;
    EXPECT_NE(done.out.find(c.out_part), std::string::npos) << done.out;
  }
}

TEST(DaemonOnce, indexes_the_vault_then_catches_up_one_edit) {
  Sandbox sandbox;
  const fs::path memo = sandbox.write_memo("memo1", "hello harbour");
  sandbox.write_memo("memo2", "lantern by the river");

  Finished first = run_daemon(sandbox, {"daemon", "--once"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(ends_with(first.err, "\nDone.\n")) << first.err;
  EXPECT_NE(first.err.find("Indexed 2 items"), std::string::npos);
  EXPECT_FALSE(fs::exists(sandbox.port_file())) << "a one-shot run opens no port";
  EXPECT_EQ(item_count(sandbox), 2);

  Finished second = run_daemon(sandbox, {"daemon", "--once"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("Index is up to date"), std::string::npos) << second.err;

  // A later modification time, as an edit in the person's editor gives it.
  sandbox.write_memo("memo1", "hello harbour, edited");
  fs::last_write_time(memo, fs::file_time_type::clock::now() + std::chrono::seconds(5));
  Finished third = run_daemon(sandbox, {"daemon", "--once"});
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_NE(third.err.find("Updated 1 items"), std::string::npos) << third.err;
  EXPECT_EQ(item_count(sandbox), 2);
}

class DaemonServing : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.write_memo("memo1", "hello harbour");
    daemon_ = std::make_unique<Daemon>(sandbox_, std::vector<std::string>{"daemon", "--port", "0"},
                                       std::map<std::string, std::string>{{"LV_DAEMON_LOOP_MS", "300"}});
    auto port = daemon_->wait_for_port();
    ASSERT_TRUE(port) << daemon_->err_so_far();
    port_ = *port;
    ASSERT_TRUE(daemon_->wait_for_err("Watching for changes")) << daemon_->err_so_far();
  }

  Sandbox sandbox_;
  std::unique_ptr<Daemon> daemon_;
  std::uint16_t port_ = 0;
};

TEST_F(DaemonServing, writes_its_port_and_serves_status_and_health) {
  std::ifstream in(sandbox_.port_file(), std::ios::binary);
  std::string digits((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(digits, std::to_string(port_)) << "digits only, no newline";

  HttpReply status = http(port_, "GET", "/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body.rfind(R"({"running":true,"workers_running":)", 0), 0u) << status.body;
  EXPECT_NE(status.body.find("\"pid\":" + std::to_string(daemon_->pid())), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("version":"0.7.2")"), std::string::npos);

  HttpReply health = http(port_, "GET", "/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_NE(health.body.find(R"("status":"ok")"), std::string::npos) << health.body;
}

TEST_F(DaemonServing, the_router_refuses_what_it_must) {
  EXPECT_EQ(http(port_, "GET", "/no-such-route").status, 404);
  HttpReply wrong = http(port_, "DELETE", "/status");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.headers["Allow"], "GET,HEAD");
  HttpReply head = http(port_, "HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  HttpReply bad_type = http(port_, "POST", "/power-state", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(bad_type.status, 415);
  EXPECT_EQ(bad_type.body, "Expected request with `Content-Type: application/json`");
  // A web page in the person's browser must not reach the daemon.
  EXPECT_NE(http(port_, "GET", "/status", {{"Host", "evil.example:" + std::to_string(port_)}}).status, 200);
  EXPECT_NE(http(port_, "POST", "/index/rebuild", {{"Origin", "https://evil.example"}}).status, 200);
  EXPECT_EQ(http(port_, "GET", "/status", {{"Host", "localhost:" + std::to_string(port_)}}).status, 200);
}

TEST_F(DaemonServing, streams_the_events_of_a_rebuild_in_order) {
  std::thread trigger;
  std::string stream = read_stream(port_, "/progress", "index-rebuild-complete", std::chrono::seconds(30), [&] {
    trigger = std::thread([&] { http(port_, "POST", "/index/rebuild"); });
  });
  if (trigger.joinable()) trigger.join();
  EXPECT_NE(stream.find("HTTP 200"), std::string::npos);
  EXPECT_NE(stream.find("text/event-stream"), std::string::npos) << stream;
  const auto started = stream.find("index-rebuild-started");
  const auto progress = stream.find("index-rebuild-progress");
  const auto complete = stream.find("index-rebuild-complete");
  ASSERT_NE(complete, std::string::npos) << stream;
  EXPECT_LT(started, progress);
  EXPECT_LT(progress, complete);
}

TEST_F(DaemonServing, the_minute_loop_picks_up_an_edit) {
  const fs::path memo = sandbox_.write_memo("memo1", "hello harbour, edited");
  fs::last_write_time(memo, fs::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(daemon_->wait_for_err("Re-indexed 1 files")) << daemon_->err_so_far();
}

TEST_F(DaemonServing, ends_cleanly_on_a_signal_and_takes_its_port_file_along) {
  daemon_->signal(SIGTERM);
  Finished done = daemon_->wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_FALSE(fs::exists(sandbox_.port_file()));
}

TEST(DaemonEnds, on_ctrl_c_like_on_a_terminate_signal) {
  Sandbox sandbox;
  Daemon daemon(sandbox, {"daemon", "--port", "0"});
  ASSERT_TRUE(daemon.wait_for_port()) << daemon.err_so_far();
  ASSERT_TRUE(daemon.wait_for_err("Watching for changes")) << daemon.err_so_far();
  daemon.signal(SIGINT);
  Finished done = daemon.wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_NE(done.err.find("Shutting down"), std::string::npos) << done.err;
  EXPECT_FALSE(fs::exists(sandbox.port_file()));
}

TEST(DaemonEnds, when_the_app_that_started_it_is_gone) {
  Sandbox sandbox;
  platform::testing::ChildProcess app;
  Daemon daemon(sandbox, {"daemon", "--port", "0"}, {{"LV_APP_PID", std::to_string(app.pid())}});
  ASSERT_TRUE(daemon.wait_for_port()) << daemon.err_so_far();
  ASSERT_TRUE(daemon.wait_for_err("Watching for changes")) << daemon.err_so_far();
  app.kill();
  Finished done = daemon.wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_FALSE(fs::exists(sandbox.port_file()));
}

TEST(DaemonEnds, after_the_idle_time_with_nobody_listening) {
  Sandbox sandbox;
  Daemon daemon(sandbox, {"daemon", "--port", "0", "--idle-shutdown", "1"});
  Finished done = daemon.wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_NE(done.err.find("self-reaping"), std::string::npos) << done.err;
}

TEST(DaemonStart, one_daemon_serves_a_vault) {
  Sandbox sandbox;
  Daemon first(sandbox, {"daemon", "--port", "0"});
  ASSERT_TRUE(first.wait_for_err("Watching for changes")) << first.err_so_far();
  Daemon second(sandbox, {"daemon", "--port", "0"});
  Finished ended = first.wait();
  EXPECT_NE(ended.exit_code, -1) << "the earlier daemon is ended: " << ended.err;
  auto port = second.wait_for_port();
  ASSERT_TRUE(port);
  ASSERT_TRUE(second.wait_for_err("Watching for changes")) << second.err_so_far();
  EXPECT_EQ(http(*port, "GET", "/health").status, 200);
}

TEST(DaemonStart, before_onboarding_serves_the_api_only) {
  Sandbox sandbox(/*onboarded=*/false);
  Daemon daemon(sandbox, {"daemon", "--port", "0"});
  auto port = daemon.wait_for_port();
  ASSERT_TRUE(port) << daemon.err_so_far();
  ASSERT_TRUE(daemon.wait_for_err("Watching for changes")) << daemon.err_so_far();
  EXPECT_NE(daemon.err_so_far().find("Skipping registry index (pre-onboarding)"), std::string::npos);
  EXPECT_EQ(http(*port, "GET", "/status").status, 200);
}

TEST(DaemonStart, falls_back_to_a_free_port_when_the_default_is_taken) {
  Sandbox sandbox;
  sandbox.env.erase("LV_CONFIG_DIR");  // the default port is asked for only without a named vault
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(21437);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(holder, 1) == 0;
  Daemon daemon(sandbox, {"daemon"});
  if (held) {
    EXPECT_TRUE(daemon.wait_for_err("retrying with OS-assigned port")) << daemon.err_so_far();
  }
  EXPECT_TRUE(daemon.wait_for_err("listening on http://127.0.0.1:")) << daemon.err_so_far();
  ::close(holder);
}

}  // namespace
}  // namespace lumvale::e2e
