#include "core-lib/daemon/request_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace lumvale::daemon {
namespace {

TEST(ScanHead, finds_the_end_and_refuses_heads_over_the_limits_before_they_end) {
  const HeadLimits limits{64, 3};
  struct Case {
    std::string name, received;
    HeadScan::State state;
    std::size_t skipped, length;
  };
  const Case cases[] = {
      {"nothing yet", "", HeadScan::State::incomplete, 0, 0},
      {"part of a head", "GET / HTTP/1.1\r\nHost: a\r\n", HeadScan::State::incomplete, 0, 0},
      {"a whole head and more", "GET / HTTP/1.1\r\nHost: a\r\n\r\nNEXT", HeadScan::State::complete, 0, 27},
      {"empty lines first", "\r\n\nGET / HTTP/1.1\r\n\r\n", HeadScan::State::complete, 3, 18},
      {"three fields", "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\n\r\n", HeadScan::State::complete, 0, 36},
      {"a fourth field", "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\n\r\n", HeadScan::State::too_large,
       0, 0},
      {"too many lines, unfinished", "GET / HTTP/1.1\r\na\r\nb\r\nc\r\nd\r\n", HeadScan::State::too_large, 0,
       0},
      {"too long, unfinished", "GET /" + std::string(80, 'a'), HeadScan::State::too_large, 0, 0},
      {"only empty lines", std::string(100, '\n'), HeadScan::State::too_large, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadScan scan = scan_head(c.received, limits);
    EXPECT_EQ(scan.state, c.state);
    if (c.state == HeadScan::State::complete) {
      EXPECT_EQ(scan.skipped, c.skipped);
      EXPECT_EQ(scan.length, c.length);
    }
  }
}

TEST(ParseHead, reads_the_request_line_framing_and_keep_alive) {
  struct Case {
    std::string head;
    int status;  // 0: read
    std::string method, target;
    BodyFraming framing;
    std::uint64_t length;
    bool keep_alive;
  };
  const Case cases[] = {
      {"GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n", 0, "GET", "/a?b=c", BodyFraming::none, 0, true},
      {"POST /p HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 0, "POST", "/p", BodyFraming::length, 12, true},
      {"POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, "POST", "/p", BodyFraming::none, 0, true},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", 0, "POST", "/p", BodyFraming::chunked, 0,
       true},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", 0, "GET", "/", BodyFraming::none, 0, false},
      {"GET / HTTP/1.0\r\n\r\n", 0, "GET", "/", BodyFraming::none, 0, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0, "GET", "/", BodyFraming::none, 0, true},
      {"GET / HTTP/2.0\r\n\r\n", 505, "", "", BodyFraming::none, 0, false},
      {"GET /\r\n\r\n", 400, "", "", BodyFraming::none, 0, false},
      {"GET  / HTTP/1.1\r\n\r\n", 400, "", "", BodyFraming::none, 0, false},
      {"G(T / HTTP/1.1\r\n\r\n", 400, "", "", BodyFraming::none, 0, false},
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400, "", "", BodyFraming::none, 0, false},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400, "", "", BodyFraming::none, 0, false},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "", "",
       BodyFraming::none, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto head = parse_head(c.head);
    if (c.status != 0) {
      ASSERT_FALSE(head.has_value());
      EXPECT_EQ(head.error().status, c.status);
      continue;
    }
    ASSERT_TRUE(head.has_value()) << head.error().text;
    EXPECT_EQ(head->method, c.method);
    EXPECT_EQ(head->target, c.target);
    EXPECT_EQ(head->framing, c.framing);
    EXPECT_EQ(head->content_length, c.length);
    EXPECT_EQ(head->keep_alive, c.keep_alive);
  }
}

// Decodes `wire` handed over in pieces of `step` bytes, `max_out` body bytes at a time;
// returns the body and the bytes left over after it.
struct Decoded {
  std::string body, rest;
  bool done = false, failed = false;
};
Decoded decode_in_steps(BodyDecoder decoder, const std::string& wire, std::size_t step, std::size_t max_out) {
  Decoded out;
  std::string pending;
  std::size_t fed = 0;
  while (!decoder.done() && !decoder.failed()) {
    if (fed < wire.size()) {
      const std::size_t n = std::min(step, wire.size() - fed);
      pending.append(wire, fed, n);
      fed += n;
    }
    const std::size_t used = decoder.decode(pending, out.body, max_out);
    pending.erase(0, used);
    if (used == 0 && fed == wire.size()) break;  // wants bytes that will never come
  }
  out.rest = pending + wire.substr(fed);
  out.done = decoder.done();
  out.failed = decoder.failed();
  return out;
}

TEST(BodyDecoder, gives_the_same_body_however_the_bytes_are_split) {
  struct Case {
    std::string name;
    BodyFraming framing;
    std::uint64_t length;
    std::string wire, body, rest;
  };
  const Case cases[] = {
      {"length", BodyFraming::length, 5,
       "hello"
       "GET / HTTP/1.1\r\n",
       "hello", "GET / HTTP/1.1\r\n"},
      {"chunks", BodyFraming::chunked, 0, "5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\n\r\nNEXT", "hello!", "NEXT"},
      {"upper-case hex and trailers", BodyFraming::chunked, 0, "A\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       "0123456789", ""},
      {"none", BodyFraming::none, 0, "NEXT", "", "NEXT"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {1, 2, 3, 7, 1000}) {
      for (std::size_t max_out : {1, 4, 1000}) {
        SCOPED_TRACE(c.name + " step " + std::to_string(step) + " max " + std::to_string(max_out));
        const Decoded d = decode_in_steps(BodyDecoder(c.framing, c.length), c.wire, step, max_out);
        EXPECT_TRUE(d.done);
        EXPECT_EQ(d.body, c.body);
        EXPECT_EQ(d.rest, c.rest);
      }
    }
  }
}

TEST(BodyDecoder, refuses_broken_chunks_and_lines_without_end) {
  const std::string cases[] = {
      "zz\r\nab\r\n0\r\n\r\n",                            // not hex
      "\r\n",                                             // no size
      "2\r\nabXY0\r\n\r\n",                               // data not ended by CRLF
      "2\n",                                              // bare LF
      "fffffffffffffffff\r\n",                            // too large
      std::string(kMaxChunkLine + 10, '1'),               // a size line that never ends
      "0\r\n" + std::string(kMaxTrailerBytes + 10, 'x'),  // a trailer that never ends
  };
  for (const auto& wire : cases) {
    SCOPED_TRACE(wire.substr(0, 40));
    const Decoded d = decode_in_steps(BodyDecoder(BodyFraming::chunked, 0), wire, 3, 1000);
    EXPECT_TRUE(d.failed);
    EXPECT_FALSE(d.done);
  }
}

}  // namespace
}  // namespace lumvale::daemon
