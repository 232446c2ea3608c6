#include "core-lib/utils/http_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core-lib/utils/testing/fault_http_server.h"

namespace lumvale::utils {
namespace {

using testing::FaultBehaviour;
using testing::FaultHttpServer;
using testing::random_bytes;
using namespace std::chrono_literals;

// What one GET delivered to its callbacks.
struct Seen {
  std::vector<HttpResponseHead> heads;
  std::string body;
  bool body_before_head = false;
};

Result<void> get(const HttpGetRequest& request, Seen& seen, bool accept_head = true,
                 std::optional<std::size_t> stop_body_after = std::nullopt) {
  return http_get(
      request,
      [&](const HttpResponseHead& head) {
        seen.heads.push_back(head);
        return accept_head;
      },
      [&](std::string_view piece) {
        if (seen.heads.empty()) seen.body_before_head = true;
        seen.body.append(piece);
        return !(stop_body_after && seen.body.size() >= *stop_body_after);
      });
}

TEST(HttpClient, streams_the_head_then_the_whole_body) {
  // Several receive buffers' worth, so the body arrives in more than one piece.
  const std::string content = random_bytes(3 * 1024 * 1024 + 17, 1);
  struct Case {
    std::string name;
    FaultBehaviour behaviour;
    std::optional<std::string> range;
    int status;
    std::size_t from;                             // first body byte
    std::optional<std::string> content_range;     // expected Content-Range
    std::optional<std::uint64_t> content_length;  // expected Content-Length
  };
  const std::uint64_t size = content.size();
  const std::vector<Case> cases = {
      {"whole body with its length", {}, std::nullopt, 200, 0, std::nullopt, size},
      {"a range answered with 206",
       {},
       "bytes=1000-",
       206,
       1000,
       "bytes 1000-" + std::to_string(size - 1) + "/" + std::to_string(size),
       size - 1000},
      {"a range ignored by the server", {.honour_range = false}, "bytes=1000-", 200, 0, std::nullopt, size},
      {"a chunked body without a length",
       {.send_length = false},
       std::nullopt,
       200,
       0,
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHttpServer server(content);
    ASSERT_TRUE(server.ok());
    server.push(c.behaviour);
    HttpGetRequest request{.url = server.url()};
    if (c.range) request.headers.emplace_back("Range", *c.range);
    Seen seen;
    auto r = get(request, seen);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(seen.heads.size(), 1u);
    EXPECT_FALSE(seen.body_before_head);
    const HttpResponseHead& head = seen.heads[0];
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.content_length(), c.content_length);
    auto content_range = head.header("content-range");  // any case
    EXPECT_EQ(content_range ? std::optional<std::string>(*content_range) : std::nullopt, c.content_range);
    EXPECT_EQ(head.header("Content-Type"), std::optional<std::string_view>("application/octet-stream"));
    EXPECT_TRUE(seen.body == content.substr(c.from)) << seen.body.size() << " bytes";
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/file.bin");
    EXPECT_EQ(requests[0].range, c.range);
  }
}

TEST(HttpClient, an_error_status_is_a_reply_not_a_failure) {
  FaultHttpServer server("x");
  server.push({.status = 416, .content_range = "bytes */1"});
  Seen seen;
  auto r = get({.url = server.url(), .headers = {{"Range", "bytes=1-"}}}, seen);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(seen.heads.size(), 1u);
  EXPECT_EQ(seen.heads[0].status, 416);
  EXPECT_EQ(seen.heads[0].header("Content-Range"), std::optional<std::string_view>("bytes */1"));
  EXPECT_EQ(seen.heads[0].content_length(), std::optional<std::uint64_t>(0));
  EXPECT_TRUE(seen.body.empty());
}

TEST(HttpClient, tells_each_way_a_transfer_fails) {
  const std::string content = random_bytes(200'000, 2);
  struct Case {
    std::string name;
    FaultBehaviour behaviour;
    bool accept_head;
    std::optional<std::size_t> stop_body_after;
    HttpGetFailure failure;
    std::optional<std::size_t> body_size;  // exact bytes delivered, when known
  };
  const std::vector<Case> cases = {
      {"a stall after some bytes", {.stall_after = 1000}, true, std::nullopt, HttpGetFailure::stalled, 1000},
      {"a connection dropped mid-body",
       {.drop_after = 1000},
       true,
       std::nullopt,
       HttpGetFailure::transport,
       1000},
      {"the receiver refuses the head", {}, false, std::nullopt, HttpGetFailure::aborted, 0},
      {"the receiver stops the body", {}, true, 1, HttpGetFailure::aborted, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHttpServer server(content);
    server.push(c.behaviour);
    Seen seen;
    auto r = get({.url = server.url(), .stall_timeout = 200ms}, seen, c.accept_head, c.stop_body_after);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.failure) << r.error().display();
    EXPECT_EQ(seen.heads.size(), 1u);
    if (c.body_size) {
      EXPECT_EQ(seen.body.size(), *c.body_size);
    }
    EXPECT_TRUE(content.starts_with(seen.body));
  }
}

TEST(HttpClient, a_refused_connection_fails_before_any_callback) {
  // A bound socket that never listens: connecting to its port is refused, and no other
  // test can take the port meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}/file.bin", ntohs(addr.sin_port));

  Seen seen;
  auto r = get({.url = url, .connect_timeout = 2s, .stall_timeout = 200ms}, seen);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), HttpGetFailure::connect) << r.error().display();
  EXPECT_TRUE(r.error().message().starts_with("Could not connect: ")) << r.error().display();
  EXPECT_TRUE(seen.heads.empty());
  EXPECT_TRUE(seen.body.empty());
}

TEST(HttpClient, https_to_a_plain_server_fails_to_connect) {
  FaultHttpServer server("plain bytes");
  std::string url = server.url();
  url.replace(0, 4, "https");
  Seen seen;
  auto r = get({.url = url, .connect_timeout = 300ms}, seen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), HttpGetFailure::connect) << r.error().display();
  EXPECT_TRUE(seen.heads.empty());
}

TEST(HttpClient, only_http_and_https_are_fetched) {
  Seen seen;
  auto r = get({.url = "file:///etc/hostname"}, seen);
  ASSERT_FALSE(r);
  EXPECT_TRUE(seen.heads.empty());
  EXPECT_TRUE(seen.body.empty());
}

TEST(HttpClient, an_exception_in_a_callback_reaches_the_caller) {
  FaultHttpServer server(random_bytes(10'000, 3));
  EXPECT_THROW(
      {
        auto r = http_get({.url = server.url()}, nullptr,
                          [](std::string_view) -> bool { throw std::runtime_error("disk on fire"); });
        (void)r;
      },
      std::runtime_error);
}

}  // namespace
}  // namespace lumvale::utils
