// The built daemon against requests a well-behaved client never sends, and against
// several starts of one vault at once.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core-lib/daemon/testing/raw_http_client.h"
#include "tests/e2e/e2e_harness.h"

namespace lumvale::e2e {
namespace {

using daemon::testing::body_of;
using daemon::testing::Conn;
using daemon::testing::status_of;

class HostileHttp : public OneDaemonSuite<HostileHttp> {
 protected:
  static std::string exchange(const std::string& request) {
    Conn c(port_);
    EXPECT_TRUE(c.ok());
    c.send(request);
    return c.read_response(request.starts_with("HEAD "));
  }
  static std::string power_state(const std::string& framing, const std::string& body) {
    return exchange("POST /power-state HTTP/1.1\r\n" + host_ + "Content-Type: application/json\r\n" + framing +
                    "\r\n" + body);
  }
  static std::string length(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }

};

TEST_F(HostileHttp, an_empty_origin_is_refused_like_a_foreign_one) {
  struct Case {
    std::string name, origin_lines;
    int status;
  };
  const Case cases[] = {
      {"no origin", "", 200},
      {"empty origin", "Origin:\r\n", 403},
      {"blank origin", "Origin:  \r\n", 403},
      {"foreign origin", "Origin: https://attacker.example\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(exchange("GET /status HTTP/1.1\r\n" + host_ + c.origin_lines + "\r\n")), c.status);
  }
  const std::string body = R"({"state":"ac"})";
  EXPECT_EQ(status_of(power_state("Origin:\r\n" + length(body), body)), 403);
}

TEST_F(HostileHttp, content_length_must_be_digits_and_repeat_only_with_its_value) {
  const std::string body = R"({"state":"ac"})";  // 14 bytes
  struct Case {
    std::string name, framing;
    int status;
  };
  const Case cases[] = {
      {"one length", "Content-Length: 14\r\n", 200},
      {"the same length twice", "Content-Length: 14\r\nContent-Length: 14\r\n", 200},
      {"two lengths", "Content-Length: 14\r\nContent-Length: 4\r\n", 400},
      {"two lengths, the shorter first", "Content-Length: 4\r\nContent-Length: 14\r\n", 400},
      {"signed", "Content-Length: +14\r\n", 400},
      {"trailing letters", "Content-Length: 14abc\r\n", 400},
      {"percent-encoded", "Content-Length: %314\r\n", 400},
      {"chunked as well", "Content-Length: 14\r\nTransfer-Encoding: chunked\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = power_state(c.framing, body);
    EXPECT_EQ(status_of(r), c.status) << r;
  }
}

TEST_F(HostileHttp, a_json_body_with_data_after_it_is_400_with_the_readers_message) {
  struct Case {
    std::string body;
    int status;
    std::string text;  // empty: not compared
  };
  const Case cases[] = {
      {R"({"state":"ac"})", 200, ""},
      {"{\"state\":\"ac\"} \r\n", 200, ""},
      {R"({"state":"ac"} xx)", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 16"},
      {R"({"state":"ac"}{"state":"battery"})", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = power_state(length(c.body), c.body);
    EXPECT_EQ(status_of(r), c.status) << r;
    if (!c.text.empty()) {
      EXPECT_EQ(body_of(r), c.text);
    }
  }
}

TEST(HostileStart, six_daemons_started_at_once_leave_one_serving_promptly) {
  Sandbox sandbox;
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (int i = 0; i < 6; ++i)
    daemons.push_back(std::make_unique<Daemon>(sandbox, std::vector<std::string>{"daemon", "--port", "0"}));

  // The port file must come to name a daemon that answers, while the starts race.
  std::optional<std::uint16_t> serving;
  pid_t serving_pid = -1;
  const bool served = eventually(
      [&] {
        const std::string text = read_file(sandbox.port_file());
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 5) return false;
        const auto port = static_cast<std::uint16_t>(std::stoul(text));
        HttpReply status = http(port, "GET", "/status");
        const auto at = status.body.find("\"pid\":");
        if (status.status != 200 || at == std::string::npos) return false;
        serving = port;
        serving_pid = static_cast<pid_t>(std::atol(status.body.c_str() + at + 6));
        return true;
      },
      10s);
  std::string errs;
  for (auto& d : daemons) errs += d->err_so_far() + "\n----\n";
  ASSERT_TRUE(served) << errs;

  // The server is one of the six; every other start leaves the vault to it and ends cleanly.
  int servers = 0;
  for (auto& d : daemons) {
    if (d->pid() == serving_pid) {
      ++servers;
      continue;
    }
    Finished done = d->wait(30s);
    EXPECT_EQ(done.exit_code, 0) << done.err;
  }
  EXPECT_EQ(servers, 1) << errs;
  EXPECT_EQ(read_file(sandbox.port_file()), std::to_string(*serving));
  EXPECT_EQ(http(*serving, "GET", "/status").status, 200);
  if (::testing::Test::HasFailure()) {
    for (auto& d : daemons) ADD_FAILURE() << "pid " << d->pid() << ":\n" << d->err_so_far();
  }
}

}  // namespace
}  // namespace lumvale::e2e
