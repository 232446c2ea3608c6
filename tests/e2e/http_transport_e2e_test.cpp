// The built daemon's HTTP transport under load a test of the server alone can't show:
// a recording of a hundred megabytes, hundreds of open progress streams, and a
// chunked upload past a route's limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core-lib/daemon/testing/raw_http_client.h"
#include "tests/e2e/e2e_harness.h"

namespace lumvale::e2e {
namespace {

namespace fs = std::filesystem;
using daemon::testing::body_of;
using daemon::testing::Conn;
using daemon::testing::status_of;

// The anonymous resident memory of `pid` in KiB (heap and stacks, not mapped files,
// whose pages are the kernel's cache): 0 when unreadable.
long resident_anonymous_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  return 0;
}

class HttpTransport : public OneDaemonSuite<HttpTransport> {};

TEST_F(HttpTransport, a_large_recording_arrives_whole_and_the_daemon_does_not_hold_it_in_memory) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kPieces = 100;
  // Let the daemon settle after start-up before taking the baseline.
  EXPECT_EQ(http(port_, "GET", "/status").status, 200);
  const long before = resident_anonymous_kib(daemon_->pid());
  ASSERT_GT(before, 0);

  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      const long now = resident_anonymous_kib(daemon_->pid());
      long seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  Conn c(port_, std::chrono::seconds(110));
  ASSERT_TRUE(c.ok());
  c.send("POST /transcriptions/record?ext=wav HTTP/1.1\r\n" + host_ +
         "Content-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: " +
         std::to_string(kPieces * kMiB) + "\r\n\r\n");
  std::string piece(kMiB, '\0');
  for (std::size_t i = 0; i < kPieces; ++i) {
    std::fill(piece.begin(), piece.end(), static_cast<char>('a' + i % 26));
    c.send(piece);
  }
  const std::string reply = c.read_all();
  done = true;
  sampler.join();
  ASSERT_EQ(status_of(reply), 200) << reply;
  EXPECT_NE(body_of(reply).find("\"ok\":true"), std::string::npos) << reply;

  // The recording in the vault's Media folder, byte for byte.
  std::vector<fs::path> saved;
  for (const auto& entry : fs::directory_iterator(sandbox_->vault() / "Media"))
    if (entry.path().extension() == ".wav") saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_EQ(fs::file_size(saved[0]), kPieces * kMiB);
  std::ifstream in(saved[0], std::ios::binary);
  for (std::size_t i = 0; i < kPieces; ++i) {
    SCOPED_TRACE(i);
    in.read(piece.data(), static_cast<std::streamsize>(kMiB));
    ASSERT_TRUE(std::all_of(piece.begin(), piece.end(),
                            [&](char b) { return b == static_cast<char>('a' + i % 26); }));
  }
  // Generous: the sanitizers' own bookkeeping grows with the work done, too.
  EXPECT_LT(peak.load() - before, 64 * 1024) << "KiB before " << before << ", at the peak " << peak.load();
}

TEST_F(HttpTransport, hundreds_of_open_progress_streams_leave_status_answering) {
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 300; ++i) {
    streams.push_back(std::make_unique<Conn>(port_, std::chrono::seconds(30)));
    ASSERT_TRUE(streams.back()->ok()) << i;
    streams.back()->send("GET /progress HTTP/1.1\r\n" + host_ + "\r\n");
  }
  for (auto& s : streams) ASSERT_NE(s->read_until("text/event-stream").find("200 OK"), std::string::npos);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const HttpReply status = http(port_, "GET", "/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find("\"running\":true"), std::string::npos) << status.body;
  }
  streams.clear();
  EXPECT_EQ(http(port_, "GET", "/status").status, 200);
}

TEST_F(HttpTransport, a_chunked_upload_past_a_small_limit_is_413) {
  Conn c(port_, std::chrono::seconds(60));
  c.send("POST /power-state HTTP/1.1\r\n" + host_ +
         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  // 3 MiB against the 2 MiB default, in 64 KiB chunks; the daemon may stop reading
  // once it has refused the body, so a failed send just ends the upload.
  const std::string chunk = "10000\r\n" + std::string(64 * 1024, ' ') + "\r\n";
  for (int i = 0; i < 48; ++i) c.send(chunk);
  c.send("0\r\n\r\n");
  const std::string reply = c.read_all();
  EXPECT_EQ(status_of(reply), 413) << reply.substr(0, 200);
  EXPECT_EQ(body_of(reply), "Failed to buffer the request body: length limit exceeded");
}

// An upload is received into a file without a name: a daemon killed in the middle of
// one leaves no partial recording in its temporary folder (where it would take up
// memory on a tmpfs until the next boot).
TEST(HttpTransportKill, a_daemon_killed_mid_upload_leaves_no_file_behind) {
  Sandbox sandbox;
  const fs::path temp = sandbox.root() / "tmp";
  fs::create_directories(temp);
  Daemon daemon(sandbox, {"daemon", "--port", "0"}, {{"TMPDIR", temp.string()}, {"XDG_RUNTIME_DIR", ""}});
  const auto port = daemon.wait_for_port();
  ASSERT_TRUE(port) << daemon.err_so_far();
  Conn c(*port);
  c.send("POST /transcriptions/record?ext=wav HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: 100000000\r\n\r\n");
  c.send(std::string(4 << 20, 'a'));
  // The upload's file is open in the daemon, inside its temporary folder.
  const std::string fd_folder = "/proc/" + std::to_string(daemon.pid()) + "/fd";
  const auto receiving = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fd_folder, ec)) {
      const fs::path target = fs::read_symlink(entry.path(), ec);
      if (!ec && target.string().starts_with(temp.string())) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(receiving, 10s)) << daemon.err_so_far();
  daemon.signal(SIGKILL);
  daemon.wait(10s);
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(temp))
    if (entry.is_regular_file() && entry.path().filename() != ".fda-token") left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();  // the token is the next start's to replace
}

}  // namespace
}  // namespace lumvale::e2e
