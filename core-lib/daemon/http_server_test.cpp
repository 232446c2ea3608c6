#include "core-lib/daemon/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/event_bus.h"
#include "core-lib/daemon/testing/raw_http_client.h"

namespace lumvale::daemon {
namespace {

using namespace std::chrono_literals;

using testing::body_of;
using testing::Conn;
using testing::status_of;
using testing::wait_for;

struct Named {
  std::string name;
};

Result<Named> read_named(const json::Reader& r, const json::Node& n) {
  static constexpr json::FieldSpec kFields[] = {json::required("name")};
  Named out;
  LV_RETURN_IF_ERROR(r.read_record(
                         n, "struct Named", kFields,
                         [&](std::size_t, const json::Node& v) -> Result<void> {
                           LV_ASSIGN_OR_RETURN(out.name, r.read_string(v), "name");
                           return {};
                         },
                         [](std::size_t) {}),
                     "");
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<RouteRow> rows;
    rows.push_back({Method::GET, "/hello", [](RequestContext&) { return Reply::text(200, "hi"); }});
    rows.push_back({Method::POST, "/echo",
                    [](RequestContext& ctx) {
                      auto body = ctx.body_bytes();
                      if (!body) return Reply::failure(body.error());
                      return Reply::text(200, *body);
                    },
                    16});
    rows.push_back({Method::POST, "/named", [](RequestContext& ctx) {
                      auto body = ctx.json_body<Named>(read_named);
                      if (!body) return Reply::failure(body.error());
                      return Reply::text(200, "hello " + body->name);
                    }});
    rows.push_back({Method::POST, "/item/:id", [](RequestContext& ctx) {
                      return Reply::text(200, std::string(ctx.param("id").value_or("?")));
                    }});
    rows.push_back({Method::GET, "/peek", [](RequestContext& ctx) {
                      auto body = ctx.body_bytes();
                      return body ? Reply::text(200, "body:" + *body) : Reply::failure(body.error());
                    }});
    rows.push_back({Method::GET, "/events", [this](RequestContext&) {
                      return Reply::events([this](EventStreamWriter& out) {
                        ++streams_open_;
                        // Sends until a write says the client has gone, as the progress
                        // stream does with its bus subscription.
                        for (int i = 0; out.send("tick", std::to_string(i)); ++i)
                          std::this_thread::sleep_for(10ms);
                        --streams_open_;
                        ++streams_ended_;
                      });
                    }});
    auto started = start_http_server(Router(std::move(rows), &in_flight_), 0);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    server_ = std::move(*started);
    port_ = server_->port();
    host_ = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  }

  std::string exchange(const std::string& request) {
    Conn c(port_);
    EXPECT_TRUE(c.ok());
    c.send(request);
    return c.read_response(request.starts_with("HEAD "));
  }

  InFlightRequests in_flight_;
  std::atomic<int> streams_open_{0};
  std::atomic<int> streams_ended_{0};
  std::unique_ptr<ApiServer> server_;
  std::uint16_t port_ = 0;
  std::string host_;
};

TEST_F(HttpServerTest, answers_on_the_port_the_system_chose) {
  EXPECT_NE(port_, 0);
  auto r = exchange("GET /hello HTTP/1.1\r\n" + host_ + "\r\n");
  EXPECT_EQ(status_of(r), 200);
  EXPECT_EQ(body_of(r), "hi");
}

TEST_F(HttpServerTest, router_replies_reach_the_client) {
  auto missing = exchange("GET /hello/ HTTP/1.1\r\n" + host_ + "\r\n");
  EXPECT_EQ(status_of(missing), 404);
  EXPECT_EQ(body_of(missing), "");

  auto wrong = exchange("DELETE /hello HTTP/1.1\r\n" + host_ + "\r\n");
  EXPECT_EQ(status_of(wrong), 405);
  EXPECT_NE(wrong.find("Allow: GET,HEAD\r\n"), std::string::npos) << wrong;

  auto head = exchange("HEAD /hello HTTP/1.1\r\n" + host_ + "\r\n");
  EXPECT_EQ(status_of(head), 200);
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
  EXPECT_EQ(body_of(head), "");
}

TEST_F(HttpServerTest, paths_are_matched_on_the_raw_target) {
  auto encoded = exchange("POST /item/a%0Ab%2Fc HTTP/1.1\r\n" + host_ + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(status_of(encoded), 200);
  EXPECT_EQ(body_of(encoded), "a\nb/c");

  auto long_path =
      exchange("POST /" + std::string(6000, 'a') + " HTTP/1.1\r\n" + host_ + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(status_of(long_path), 404);
  EXPECT_EQ(status_of(exchange("GET /hello HTTP/1.1\r\n" + host_ + "\r\n")), 200);
}

TEST_F(HttpServerTest, a_get_body_is_never_passed_off_as_empty) {
  auto none = exchange("GET /peek HTTP/1.1\r\n" + host_ + "\r\n");
  EXPECT_EQ(status_of(none), 200);
  EXPECT_EQ(body_of(none), "body:");

  auto sent = exchange("GET /peek HTTP/1.1\r\n" + host_ + "Content-Length: 3\r\n\r\nabc");
  EXPECT_EQ(status_of(sent), 400);
  EXPECT_TRUE(body_of(sent).starts_with("Failed to buffer the request body: ")) << sent;

  auto too_large = exchange("GET /peek HTTP/1.1\r\n" + host_ + "Content-Length: 2097153\r\n\r\n");
  EXPECT_EQ(status_of(too_large), 413);
}

TEST_F(HttpServerTest, refuses_foreign_host_and_origin) {
  const std::string cases[] = {
      "GET /hello HTTP/1.1\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port_) + "\r\n\r\n",
      "GET /hello HTTP/1.1\r\n" + host_ + "Origin: https://attacker.example\r\n\r\n",
      "POST /echo HTTP/1.1\r\n" + host_ + "Origin: https://attacker.example\r\nContent-Length: 2\r\n\r\nhi",
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(status_of(exchange(request)), 403);
  }
}

TEST_F(HttpServerTest, access_checks_see_the_head_as_sent) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      {"no origin", "GET /hello HTTP/1.1\r\n" + host_ + "\r\n", 200},
      {"empty origin", "GET /hello HTTP/1.1\r\n" + host_ + "Origin:\r\n\r\n", 403},
      {"blank origin", "GET /hello HTTP/1.1\r\n" + host_ + "Origin: \t \r\n\r\n", 403},
      {"empty origin on a body route",
       "POST /echo HTTP/1.1\r\n" + host_ + "Origin:\r\nContent-Length: 2\r\n\r\nhi", 403},
      {"percent-encoded host", "GET /hello HTTP/1.1\r\nHost: 127.0.0.1%3A" + port + "\r\n\r\n", 403},
      {"origin line ended by a bare LF",
       "GET /hello HTTP/1.1\r\n" + host_ + "Origin: https://attacker.example\n\r\n", 400},
      {"folded line", "GET /hello HTTP/1.1\r\n" + host_ + "X-A: a\r\n b\r\n\r\n", 400},
      {"space before the colon", "GET /hello HTTP/1.1\r\n" + host_ + "Origin : https://attacker.example\r\n\r\n",
       400},
      {"control character in a value", "GET /hello HTTP/1.1\r\n" + host_ + "X-A: \x01z\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(c.request);
    EXPECT_EQ(status_of(r), c.status) << r;
  }
}

TEST_F(HttpServerTest, body_framing_that_reads_more_than_one_way_is_400) {
  struct Case {
    std::string name, framing;
    int status;
  };
  const Case cases[] = {
      {"one length", "Content-Length: 2\r\n", 200},
      {"the same length twice", "Content-Length: 2\r\nContent-Length: 2\r\n", 200},
      {"two lengths", "Content-Length: 2\r\nContent-Length: 5\r\n", 400},
      {"two lengths, the longer first", "Content-Length: 5\r\nContent-Length: 2\r\n", 400},
      {"empty length", "Content-Length:\r\n", 400},
      {"signed length", "Content-Length: +2\r\n", 400},
      {"negative length", "Content-Length: -1\r\n", 400},
      {"percent-encoded length", "Content-Length: %32\r\n", 400},
      {"hex length", "Content-Length: 0x2\r\n", 400},
      {"list of lengths", "Content-Length: 2, 2\r\n", 400},
      {"length past 64 bits", "Content-Length: 99999999999999999999999\r\n", 400},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", 400},
      {"other coding", "Transfer-Encoding: gzip, chunked\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"look-alike coding", "Transfer-Encoding: xchunked\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange("POST /echo HTTP/1.1\r\n" + host_ + c.framing + "\r\nhi");
    EXPECT_EQ(status_of(r), c.status) << r;
    if (c.status == 200) {
      EXPECT_EQ(body_of(r), "hi");
    } else {
      EXPECT_TRUE(body_of(r).starts_with("Bad Request: ")) << r;
    }
  }
  // A request without a body route is held to the same rules.
  auto get = exchange("GET /hello HTTP/1.1\r\n" + host_ + "Content-Length: 0\r\nContent-Length: 1\r\n\r\n");
  EXPECT_EQ(status_of(get), 400);
  auto chunked = exchange("POST /echo HTTP/1.1\r\n" + host_ + "Transfer-Encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
  EXPECT_EQ(status_of(chunked), 200);
  EXPECT_EQ(body_of(chunked), "hi");
}

TEST(HttpHead, fields_are_read_as_sent_and_broken_lines_refused) {
  struct Case {
    std::string head;
    std::optional<Headers> fields;  // none: refused
  };
  auto fields = [](std::initializer_list<Header> h) { return std::optional<Headers>(h); };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", fields({})},
      {"GET / HTTP/1.1\r\nHost: a%3Ab\r\nOrigin:\r\nX:  \t v w \t\r\n\r\n",
       fields({{"Host", "a%3Ab"}, {"Origin", ""}, {"X", "v w"}})},
      {"GET / HTTP/1.1\r\nA: 1\r\nA: 2\r\n", fields({{"A", "1"}, {"A", "2"}})},
      {"GET / HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", fields({{"X", "caf\xc3\xa9"}})},
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\n\tHost: a\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost a\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\n: a\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHo(st: a\r\n\r\n", std::nullopt},
      {std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto read = read_head_fields(c.head);
    ASSERT_EQ(read.has_value(), c.fields.has_value());
    if (!c.fields) continue;
    ASSERT_EQ(read->size(), c.fields->size());
    for (std::size_t i = 0; i < read->size(); ++i) {
      EXPECT_EQ((*read)[i].name, (*c.fields)[i].name);
      EXPECT_EQ((*read)[i].value, (*c.fields)[i].value);
    }
  }
}

TEST_F(HttpServerTest, bodies_over_the_route_limit_are_refused_by_length_and_while_streaming) {
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";

  auto exact =
      exchange("POST /echo HTTP/1.1\r\n" + host_ + "Content-Length: 16\r\n\r\n" + std::string(16, 'a'));
  EXPECT_EQ(status_of(exact), 200);
  EXPECT_EQ(body_of(exact), std::string(16, 'a'));

  // Only the headers are sent: the refusal must not wait for the body.
  auto declared = exchange("POST /echo HTTP/1.1\r\n" + host_ + "Content-Length: 17\r\n\r\n");
  EXPECT_EQ(status_of(declared), 413);
  EXPECT_EQ(body_of(declared), too_large);

  auto chunked = exchange("POST /echo HTTP/1.1\r\n" + host_ +
                          "Transfer-Encoding: chunked\r\n\r\n"
                          "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
  EXPECT_EQ(status_of(chunked), 413);
  EXPECT_EQ(body_of(chunked), too_large);

  auto bad_length = exchange("POST /echo HTTP/1.1\r\n" + host_ + "Content-Length: 1x\r\n\r\n");
  EXPECT_EQ(status_of(bad_length), 400) << bad_length;

  // Raw uploads take the bytes as sent, whatever the content type says.
  auto multipart = exchange("POST /echo HTTP/1.1\r\n" + host_ +
                            "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(status_of(multipart), 200);
  EXPECT_EQ(body_of(multipart), "abc");

  auto chunked_ok = exchange("POST /echo HTTP/1.1\r\n" + host_ +
                             "Transfer-Encoding: chunked\r\n\r\n"
                             "5\r\n01234\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(status_of(chunked_ok), 200);
  EXPECT_EQ(body_of(chunked_ok), "01234abc");
}

TEST(HttpServer, a_body_that_stalls_is_refused_as_broken_off) {
  // (A client that closes its side mid-body has gone; the transport writes it nothing.)
  std::vector<RouteRow> rows;
  rows.push_back({Method::POST, "/echo", [](RequestContext& ctx) {
                    auto body = ctx.body_bytes();
                    return body ? Reply::text(200, *body) : Reply::failure(body.error());
                  }});
  ServerOptions options;
  options.read_timeout = std::chrono::seconds(1);
  auto server = start_http_server(Router(std::move(rows)), 0, options);
  ASSERT_TRUE(server.has_value());
  Conn c((*server)->port());
  c.send("POST /echo HTTP/1.1\r\nHost: localhost:" + std::to_string((*server)->port()) +
         "\r\nContent-Length: 10\r\n\r\nabc");
  auto r = c.read_all();
  EXPECT_EQ(status_of(r), 400);
  EXPECT_TRUE(body_of(r).starts_with("Failed to buffer the request body: ")) << r;
}

TEST_F(HttpServerTest, json_bodies_answer_415_400_and_422) {
  struct Case {
    std::string headers, body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"Content-Type: application/json\r\n", R"({"name":"x"})", 200, "hello x"},
      {"", R"({"name":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {"Content-Type: application/json\r\n", R"({"name":)", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 8"},
      {"Content-Type: application/json\r\n", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = exchange("POST /named HTTP/1.1\r\n" + host_ + c.headers +
                      "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    EXPECT_EQ(status_of(r), c.status);
    EXPECT_EQ(body_of(r), c.text);
  }
}

TEST_F(HttpServerTest, event_stream_delivers_events_and_notices_the_client_leaving) {
  {
    Conn c(port_);
    // Browsers ask for compression; events must still arrive one by one, unbuffered.
    c.send("GET /events HTTP/1.1\r\n" + host_ + "Accept-Encoding: gzip, deflate, br\r\n\r\n");
    auto got = c.read_until("data: 1\n\n");
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    EXPECT_NE(got.find("event: tick\ndata: 0\n\n"), std::string::npos) << got;
  }
  EXPECT_TRUE(wait_for([&] { return streams_ended_ == 1; }));
  EXPECT_TRUE(wait_for([&] { return in_flight_.snapshot().empty(); }));
}

TEST_F(HttpServerTest, many_open_streams_do_not_starve_a_quick_request) {
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<Conn>(port_));
    streams.back()->send("GET /events HTTP/1.1\r\n" + host_ + "\r\n");
  }
  ASSERT_TRUE(wait_for([&] { return streams_open_ == 64; }));

  auto r = exchange("GET /hello HTTP/1.1\r\n" + host_ + "\r\n");
  EXPECT_EQ(status_of(r), 200);

  streams.clear();
  EXPECT_TRUE(wait_for([&] { return streams_open_ == 0; }));
}

// The bodies of the replies in `raw`, one after the other, read by their Content-Length.
std::vector<std::string> reply_bodies(std::string_view raw) {
  std::vector<std::string> bodies;
  while (raw.starts_with("HTTP/1.1 ")) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    const std::string_view head = raw.substr(0, end);
    const auto at = head.find("Content-Length: ");
    if (at == std::string_view::npos) break;
    const std::size_t length = std::stoul(std::string(head.substr(at + 16, head.find("\r\n", at) - at - 16)));
    bodies.emplace_back(raw.substr(end + 4, length));
    raw.remove_prefix(std::min(raw.size(), end + 4 + length));
  }
  return bodies;
}

TEST_F(HttpServerTest, a_connection_serves_requests_one_after_another_and_pipelined_in_order) {
  {
    Conn c(port_);
    c.send("GET /hello HTTP/1.1\r\n" + host_ + "\r\n");
    EXPECT_EQ(status_of(c.read_until("hi")), 200);
    c.send("POST /echo HTTP/1.1\r\n" + host_ + "Connection: close\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(reply_bodies(c.read_all()), (std::vector<std::string>{"hi", "abc"}));
  }
  {
    Conn c(port_);
    c.send("GET /hello HTTP/1.1\r\n" + host_ + "\r\n" +                                   //
           "POST /echo HTTP/1.1\r\n" + host_ + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n" +  //
           "POST /item/7 HTTP/1.1\r\n" + host_ + "Connection: close\r\n\r\n");
    EXPECT_EQ(reply_bodies(c.read_all()), (std::vector<std::string>{"hi", "ab", "7"}));
  }
}

TEST_F(HttpServerTest, a_client_that_waits_to_be_asked_for_its_body_is_asked_once_the_handler_reads) {
  Conn c(port_);
  c.send("POST /echo HTTP/1.1\r\n" + host_ + "Expect: 100-continue\r\nConnection: close\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(status_of(c.read_until("\r\n\r\n")), 100);
  c.send("abc");
  const std::string r = c.read_all();
  const auto final_reply = r.find("HTTP/1.1 200");
  ASSERT_NE(final_reply, std::string::npos) << r;
  EXPECT_EQ(body_of(r.substr(final_reply)), "abc");

  // Refused by its length: the client is told so instead of being asked.
  Conn refused(port_);
  refused.send("POST /echo HTTP/1.1\r\n" + host_ + "Expect: 100-continue\r\nContent-Length: 17\r\n\r\n");
  EXPECT_EQ(status_of(refused.read_all()), 413);
}

TEST_F(HttpServerTest, an_unread_body_is_never_read_as_the_next_request) {
  // The route refuses the body by its length; the bytes after it look like a request.
  const std::string smuggled = "GET /hello HTTP/1.1\r\n" + host_ + "\r\n";
  Conn c(port_);
  c.send("POST /echo HTTP/1.1\r\n" + host_ + "Content-Length: " + std::to_string(17 + smuggled.size()) +
         "\r\n\r\n" + std::string(17, 'x') + smuggled);
  const std::string r = c.read_all();
  EXPECT_EQ(status_of(r), 413);
  EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
  EXPECT_EQ(r.find("hi"), std::string::npos) << r;
}

TEST_F(HttpServerTest, heads_over_the_limits_are_431_and_the_connection_closes) {
  struct Case {
    std::string name, fields;
  };
  auto fields = [](int n, std::string_view line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
  };
  const Case cases[] = {
      {"a megabyte of one field", "X-Big: " + std::string(1024 * 1024, 'a') + "\r\n"},
      {"ten thousand short lines", fields(10'000, "a: b\r\n")},
      {"101 fields", fields(101, "f: v\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    // What follows the head would be a request of its own if it were read.
    conn.send("GET /hello HTTP/1.1\r\n" + host_ + c.fields + "\r\nGET /hello HTTP/1.1\r\n" + host_ + "\r\n");
    const std::string r = conn.read_all();
    EXPECT_EQ(status_of(r), 431) << r.substr(0, 200);
    EXPECT_NE(r.find("Connection: close"), std::string::npos);
    EXPECT_EQ(r.find("hi"), std::string::npos);
  }
  // A hundred fields are within the limit.
  EXPECT_EQ(status_of(exchange("GET /hello HTTP/1.1\r\n" + host_ + fields(98, "f: v\r\n") + "Connection: close\r\n\r\n")),
            200);
}

TEST_F(HttpServerTest, slow_clients_do_not_hold_up_a_fresh_connection) {
  // Each slow client sends a byte of its head at a time, a second apart.
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 20; ++i) slow.push_back(std::make_unique<Conn>(port_));
  const std::string head = "GET /hello HTTP/1.1\r\n" + host_ + "\r\n";
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (std::size_t at = 0; at < head.size() && !stop; ++at) {
      for (auto& c : slow) c->send(head.substr(at, 1));
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(status_of(exchange("GET /hello HTTP/1.1\r\n" + host_ + "Connection: close\r\n\r\n")), 200);
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  trickle.join();
}

TEST(HttpServer, a_head_that_does_not_arrive_in_time_closes_the_connection_unanswered) {
  std::vector<RouteRow> rows;
  rows.push_back({Method::GET, "/hello", [](RequestContext&) { return Reply::text(200, "hi"); }});
  ServerOptions options;
  options.head_timeout = 1s;
  auto server = start_http_server(Router(std::move(rows)), 0, options);
  ASSERT_TRUE(server.has_value());
  Conn c((*server)->port(), 30s);
  c.send("GET /hello HTTP/1.1\r\nHo");
  EXPECT_EQ(c.read_all(), "");
}

TEST(HttpServer, at_the_connection_cap_the_longest_idle_connection_makes_room) {
  std::vector<RouteRow> rows;
  rows.push_back({Method::GET, "/hello", [](RequestContext&) { return Reply::text(200, "hi"); }});
  ServerOptions options;
  options.max_connections = 2;
  options.idle_timeout = 60s;
  auto server = start_http_server(Router(std::move(rows)), 0, options);
  ASSERT_TRUE(server.has_value());
  const std::uint16_t port = (*server)->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  Conn oldest(port, 30s);
  oldest.send("GET /hello HTTP/1.1\r\n" + host + "\r\n");
  ASSERT_EQ(status_of(oldest.read_until("hi")), 200);
  std::this_thread::sleep_for(50ms);  // so the two differ in how long they have been idle
  Conn busy(port, 30s);
  busy.send("GET /hel");  // in the middle of a head: not idle

  Conn fresh(port, 30s);
  fresh.send("GET /hello HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(status_of(fresh.read_all()), 200);
  // The idle one was closed to make room: a request on it goes unanswered.
  oldest.send("GET /hello HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(reply_bodies(oldest.read_all()), std::vector<std::string>{"hi"});
  busy.send("lo HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(status_of(busy.read_all()), 200);
}

TEST(HttpServer, the_daemon_api_answers_on_127_0_0_1_at_the_port_it_reports) {
  auto bus = EventBus::create();
  auto started = start_api_server(std::make_shared<DaemonState>(bus, bus_emitter(bus), "1"), 0);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  const std::uint16_t port = (*started)->port();
  ASSERT_NE(port, 0);
  Conn c(port);
  ASSERT_TRUE(c.ok());
  c.send("GET /no-such-route HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(status_of(c.read_response()), 404);
}

TEST(HttpServer, a_taken_port_is_a_bind_error) {
  auto first = start_http_server(Router({}), 0);
  ASSERT_TRUE(first.has_value());
  auto second = start_http_server(Router({}), (*first)->port());
  ASSERT_FALSE(second.has_value());
  EXPECT_FALSE(second.error().display().empty());
}

}  // namespace
}  // namespace lumvale::daemon
