#include "core-lib/utils/downloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core-lib/utils/testing/fault_http_server.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace lumvale::utils {
namespace {

namespace fs = std::filesystem;
using testing::FaultBehaviour;
using testing::FaultHttpServer;
using testing::random_bytes;
using namespace std::chrono_literals;

// Quick settings: short stall time-out and pauses, so faults cost milliseconds.
DownloadSettings quick(std::uint32_t attempts) {
  DownloadSettings s = DownloadSettings::defaults().with_retries(attempts, 1ms);
  s.stall_timeout = 300ms;
  return s;
}

Sha256Digest digest_of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.finish();
}

struct Report {
  std::uint64_t downloaded;
  std::uint64_t total;
};

TEST(Downloader, recovers_from_server_faults_and_ends_with_the_exact_file) {
  // Bigger than the 2 MiB progress step, so reports also happen inside the body loop.
  const std::string content = random_bytes(5 * 1024 * 1024 / 2 + 123, 7);
  const std::uint64_t size = content.size();
  const std::string corrupt_prefix = random_bytes(1000, 99);

  struct Case {
    std::string name;
    std::optional<std::string> on_disk;              // the destination before the call
    bool marker = false;                             // a ".downloading" marker beside it
    std::vector<FaultBehaviour> plan;                // how the server answers, request by request
    std::vector<std::optional<std::string>> ranges;  // Range header of each request
    std::optional<std::uint64_t> reports_above;      // every progress value exceeds this
  };
  const std::string full = "bytes=" + std::to_string(size) + "-";
  std::vector<Case> cases = {
      {"resume answered with 206 appends the rest", content.substr(0, 1000), true, {}, {"bytes=1000-"}, 1000},
      {"resume answered with 200 starts over",
       content.substr(0, 1000),
       true,
       {{.honour_range = false}},
       {"bytes=1000-"},
       std::nullopt},
      {"416 whose total is what is on disk completes without a body", content, true, {}, {full}, size - 1},
      {"416 with another total deletes the file and starts over",
       content.substr(0, 1000),
       true,
       {{.status = 416, .content_range = "bytes */999999"}},
       {"bytes=1000-", std::nullopt},
       std::nullopt},
      {"416 without Content-Range starts over",
       content.substr(0, 1000),
       true,
       {{.status = 416}},
       {"bytes=1000-", std::nullopt},
       std::nullopt},
      {"416 to a request without Range starts over",
       std::nullopt,
       false,
       {{.status = 416}},
       {std::nullopt, std::nullopt},
       std::nullopt},
      {"a file without a marker is fetched again whole",
       std::string("foreign"),
       false,
       {},
       {std::nullopt},
       std::nullopt},
      {"a marker without a file starts at byte 0", std::nullopt, true, {}, {std::nullopt}, std::nullopt},
      {"a connection dropped after K bytes resumes at K",
       std::nullopt,
       false,
       {{.drop_after = 300'000}},
       {std::nullopt, "bytes=300000-"},
       std::nullopt},
      {"a stall fails the attempt and the next resumes",
       std::nullopt,
       false,
       {{.stall_after = 200'000}},
       {std::nullopt, "bytes=200000-"},
       std::nullopt},
      {"a server error is retried",
       std::nullopt,
       false,
       {{.status = 503}},
       {std::nullopt, std::nullopt},
       std::nullopt},
      {"a prefix that does not hash right is deleted and fetched again",
       corrupt_prefix,
       true,
       {},
       {"bytes=1000-", std::nullopt},
       std::nullopt},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumvale::testing::TempDir dir;
    FaultHttpServer server(content);
    ASSERT_TRUE(server.ok());
    for (const auto& b : c.plan) server.push(b);
    const fs::path dest = dir / "models/ggml-x.bin";
    if (c.on_disk) dir.write("models/ggml-x.bin", *c.on_disk);
    if (c.marker) dir.write("models/ggml-x.bin.downloading", "downloading");

    std::vector<Report> reports;
    DownloadCheck check{digest_of(content)};
    auto r = download_resumable(
        quick(3), server.url(), dest,
        [&](std::uint64_t d, std::uint64_t t) {
          reports.push_back({d, t});
        },
        check);
    ASSERT_TRUE(r) << r.error().display();

    EXPECT_EQ(fs::file_size(dest), size);
    auto got = sha256_of_file(dest);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *check.sha256);
    EXPECT_FALSE(fs::exists(downloading_marker_path(dest)));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().downloaded, size);
    EXPECT_EQ(reports.back().total, size);
    if (c.reports_above) {
      for (const auto& rep : reports) EXPECT_GT(rep.downloaded, *c.reports_above);
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.ranges.size());
    for (std::size_t i = 0; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].range, c.ranges[i]) << "request " << i;
  }
}

TEST(Downloader, a_416_with_the_size_on_disk_reports_once_and_logs_no_completion) {
  const std::string content = random_bytes(40'000, 3);
  lumvale::testing::TempDir dir;
  FaultHttpServer server(content);
  const fs::path dest = dir.write("f.bin", content);
  dir.write("f.bin.downloading", "downloading");
  lumvale::testing::LogCapture log;
  std::vector<Report> reports;
  ASSERT_TRUE(download_resumable(quick(1), server.url(), dest, [&](std::uint64_t d, std::uint64_t t) {
    reports.push_back({d, t});
  }));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].downloaded, content.size());
  EXPECT_EQ(reports[0].total, content.size());
  EXPECT_TRUE(
      log.contains("Server says the range starts at the end: the 40000 bytes on disk are the whole file"));
  EXPECT_FALSE(log.contains("Download complete"));
  EXPECT_FALSE(fs::exists(dir / "f.bin.downloading"));
}

TEST(Downloader, gives_up_with_the_last_error_and_keeps_the_partial_file) {
  const std::string content = random_bytes(100'000, 5);
  struct Case {
    std::string name;
    FaultBehaviour always;
    std::string error;  // in the final error's text
    bool partial_kept;  // file and marker left for a later resume
  };
  const std::vector<Case> cases = {
      {"no length to check against", {.send_length = false}, "Failed to determine total size from '", false},
      {"a dropped connection", {.drop_after = 1000}, "Download ended early: ", true},
      {"a stall", {.stall_after = 1000}, "Download stalled: no data for 0s at ", true},
      {"a client error", {.status = 404}, "404 Not Found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumvale::testing::TempDir dir;
    FaultHttpServer server(content);
    server.set_default(c.always);
    const fs::path dest = dir / "f.bin";
    auto r = download_resumable(quick(2), server.url(), dest, nullptr);
    ASSERT_FALSE(r);
    const std::string text = r.error().display();
    EXPECT_NE(text.find(fmt::format(
                  "Download of {} failed after 2 attempts (partial file kept at \"{}\" for resume)",
                  server.url(), dest.string())),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(fs::exists(dest), c.partial_kept);
    EXPECT_EQ(fs::exists(downloading_marker_path(dest)), c.partial_kept);
    if (c.partial_kept) {
      EXPECT_EQ(lumvale::testing::read_file(dest), content.substr(0, 2000));  // resumed once
    }
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST(Downloader, a_file_that_does_not_match_its_digest_is_deleted) {
  const std::string content = random_bytes(50'000, 11);
  lumvale::testing::TempDir dir;
  FaultHttpServer server(content);
  const fs::path dest = dir / "f.bin";
  DownloadCheck check{digest_of("something else")};
  auto r = download_resumable(quick(2), server.url(), dest, nullptr, check);
  ASSERT_FALSE(r);
  const std::string text = r.error().display();
  EXPECT_NE(text.find("did not match its pinned SHA-256 and was deleted"), std::string::npos) << text;
  EXPECT_NE(text.find("SHA-256 of \"" + dest.string() + "\" is " + sha256_hex(digest_of(content))),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(downloading_marker_path(dest)));
  // The second attempt did not trust the first one's bytes.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[1].range);
}

TEST(Downloader, an_https_address_never_falls_back_to_plain_http) {
  lumvale::testing::TempDir dir;
  FaultHttpServer server("plain bytes");
  std::string url = server.url();
  url.replace(0, 4, "https");  // the server speaks no TLS
  DownloadSettings settings = quick(1);
  settings.client = std::make_shared<const HttpClientOptions>(HttpClientOptions{.connect_timeout = 300ms});
  auto r = download_resumable(settings, url, dir / "f.bin", nullptr);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "f.bin"));
  EXPECT_FALSE(fs::exists(dir / "f.bin.downloading"));
}

TEST(Downloader, a_missing_parent_folder_that_cannot_be_made_fails_without_a_request) {
  lumvale::testing::TempDir dir;
  FaultHttpServer server("x");
  dir.write("blocker", "a file where a folder should be");
  auto r = download_resumable(quick(3), server.url(), dir / "blocker/sub/f.bin", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(r.error().display().find("Download of"), std::string::npos);
}

TEST(Downloader, the_marker_sits_beside_the_file) {
  EXPECT_EQ(downloading_marker_path("/m/ggml-base.bin"), fs::path("/m/ggml-base.bin.downloading"));
  EXPECT_EQ(downloading_marker_path("/m/noext"), fs::path("/m/noext.downloading"));
}

TEST(Downloader, reads_the_total_of_a_content_range) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"bytes 100-199/200", 200},
      {"bytes */1234", 1234},
      {"bytes 0-0/ +42 ", 42},
      {"777", 777},
      {"bytes 0-1/18446744073709551615", 18446744073709551615ull},
      {"bytes 0-1/18446744073709551616", std::nullopt},
      {"bytes 0-1/*", std::nullopt},
      {"bytes 0-1/+", std::nullopt},
      {"bytes 0-1/12a", std::nullopt},
      {"bytes 0-1/-5", std::nullopt},
      {"bytes 0-1/\x01"
       "5",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, total] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(detail::content_range_total(value), total);
  }
}

TEST(Downloader, accepts_only_https_or_loopback_http_addresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://models.example.org/resolve/main/ggml-base.bin", true},
      {"HTTPS://models.example.org/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://models.example.org/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://localhost@evil.example/x", false},
      {"ftp://models.example.org/x", false},
      {"file:///etc/passwd", false},
      {"models.example.org/x", false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(check_download_url(url).has_value(), ok);
  }
}

TEST(Downloader, sha256_matches_known_digests) {
  EXPECT_EQ(sha256_hex(digest_of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(digest_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto parsed = parse_sha256_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, digest_of("abc"));
  EXPECT_FALSE(parse_sha256_hex("ba7816bf"));
  EXPECT_FALSE(parse_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(Downloader, settings_defaults_and_retries) {
  auto d = new_resumable_downloader();
  EXPECT_EQ(d.stall_timeout, 60s);
  EXPECT_EQ(d.retry_base_delay, 2s);
  EXPECT_EQ(d.max_attempts, 5u);
  ASSERT_TRUE(d.client);
  EXPECT_EQ(d.client->connect_timeout, 30s);
  auto r = d.with_retries(0, 5ms);
  EXPECT_EQ(r.max_attempts, 1u);
  EXPECT_EQ(r.retry_base_delay, 5ms);
}

}  // namespace
}  // namespace lumvale::utils
