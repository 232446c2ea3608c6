// The built daemon's HTTP transport under load a test of the server alone can't show:
// a recording of a hundred megabytes, hundreds of open progress streams, and a
// chunked upload past a route's limit.
#include <gtest/gtest.h>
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

}  // namespace
}  // namespace lumvale::e2e
