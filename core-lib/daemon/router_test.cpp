#include "core-lib/daemon/router.h"

#include <gtest/gtest.h>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/event_bus.h"

namespace lumvale::daemon {
namespace {

Handler says(std::string what) {
  return [what](RequestContext& ctx) {
    std::string body = what;
    for (const char* name : {"id", "uuid"})
      if (auto p = ctx.param(name)) body += std::string(" ") + name + "=" + std::string(*p);
    return Reply::text(200, body);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : router_(
            {
                {Method::GET, "/status", says("status")},
                {Method::POST, "/listen", says("listen")},
                {Method::GET, "/listen/pending", says("pending")},
                {Method::GET, "/listen/:id", says("listen one")},
                {Method::POST, "/listen/:id/audio", says("audio"), 1'073'741'824},
                {Method::GET, "/photos/:uuid", says("photo")},
                {Method::POST, "/photos/rescan", says("rescan")},
                {Method::POST, "/power-state", says("power set")},
                {Method::GET, "/power-state", says("power get")},
            },
            &in_flight_) {
    router_.set_access_policy({4242, {}});
  }

  Reply call(std::string method, std::string target, Headers headers = {{"Host", "127.0.0.1:4242"}}) {
    IncomingRequest req{std::move(method), std::move(target), std::move(headers), nullptr};
    return router_.handle(req);
  }

  InFlightRequests in_flight_;
  Router router_;
};

TEST_F(RouterTest, fixed_segments_win_over_parameters_and_paths_match_exactly) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/status", 200, "status"},
      {"GET", "/status?x=1", 200, "status"},
      {"GET", "/status/", 404, ""},
      {"GET", "/nothing", 404, ""},
      {"GET", "", 404, ""},
      {"GET", "/listen/pending", 200, "pending"},
      {"GET", "/listen/abc", 200, "listen one id=abc"},
      {"GET", "/listen/a%20b", 200, "listen one id=a b"},
      {"GET", "/listen/", 404, ""},
      {"POST", "/listen/pending/audio", 200, "audio id=pending"},  // no fixed route goes on: back to :id
      {"POST", "/photos/rescan", 200, "rescan"},
      {"GET", "/photos/x1", 200, "photo uuid=x1"},
      {"HEAD", "/status", 200, "status"},  // the transport leaves the body out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(RouterTest, wrong_methods_get_405_with_the_route_methods) {
  struct Case {
    std::string method, target, allow;
  };
  const Case table[] = {
      {"GET", "/listen/1/audio", "POST"}, {"DELETE", "/power-state", "POST,GET,HEAD"},
      {"HEAD", "/photos/rescan", "POST"}, {"PUT", "/status", "GET,HEAD"},
      {"TRACE", "/status", "GET,HEAD"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = call(c.method, c.target);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(find_header(r.headers, "allow").value_or("<none>"), c.allow);
  }
}

TEST_F(RouterTest, refuses_foreign_hosts_and_origins_before_any_handler) {
  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"loopback", {{"Host", "127.0.0.1:4242"}}, 200},
      {"localhost", {{"host", "LocalHost:4242"}}, 200},
      {"no host", {}, 403},
      {"other port", {{"Host", "127.0.0.1:4243"}}, 403},
      {"no port", {{"Host", "localhost"}}, 403},
      {"rebinding name", {{"Host", "evil.example:4242"}}, 403},
      {"two hosts", {{"Host", "127.0.0.1:4242"}, {"Host", "evil.example:4242"}}, 403},
      {"foreign origin", {{"Host", "127.0.0.1:4242"}, {"Origin", "https://evil.example"}}, 403},
      {"null origin", {{"Host", "127.0.0.1:4242"}, {"Origin", "null"}}, 403},
      {"empty origin", {{"Host", "127.0.0.1:4242"}, {"Origin", ""}}, 403},
      {"blank origin", {{"Host", "127.0.0.1:4242"}, {"origin", " \t"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path no route has: the refusal must come before matching too.
    EXPECT_EQ(call("GET", "/status", c.headers).status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(call("GET", "/nothing", c.headers).status, 403);
    }
  }

  router_.set_access_policy({4242, {"app://desktop"}});
  EXPECT_EQ(call("GET", "/status", {{"Host", "127.0.0.1:4242"}, {"Origin", "app://desktop"}}).status, 200);
  // An allowed origin does not carry an empty one (nor an empty allow-list entry) through.
  EXPECT_EQ(call("GET", "/status", {{"Host", "127.0.0.1:4242"}, {"Origin", "app://desktop"}, {"Origin", ""}}).status,
            403);
  router_.set_access_policy({4242, {""}});
  EXPECT_EQ(call("GET", "/status", {{"Host", "127.0.0.1:4242"}, {"Origin", ""}}).status, 403);
}

TEST(Router, tracks_each_request_while_it_runs) {
  InFlightRequests table;
  std::vector<InFlightRequests::Entry> seen;
  Router router({{Method::GET, "/look",
                  [&](RequestContext&) {
                    seen = table.snapshot();
                    return Reply::empty(204);
                  }}},
                &table);
  router.set_access_policy({1, {}});
  IncomingRequest req{"GET", "/look?q=1", {{"Host", "localhost:1"}}, nullptr};
  EXPECT_EQ(router.handle(req).status, 204);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].label, "GET /look");
  EXPECT_TRUE(table.snapshot().empty());

  // Refused requests are tracked and removed the same way.
  IncomingRequest missing{"GET", "/gone", {{"Host", "localhost:1"}}, nullptr};
  EXPECT_EQ(router.handle(missing).status, 404);
  EXPECT_TRUE(table.snapshot().empty());

  EXPECT_EQ(request_label("GET", ""), "GET /");
}

TEST(Router, hands_every_handler_the_attached_state) {
  auto bus = EventBus::create();
  auto state = std::make_shared<DaemonState>(bus, bus_emitter(bus), "token-1");
  Router router({{Method::GET, "/token",
                  [](RequestContext& ctx) { return Reply::text(200, ctx.state()->fda_token); }}});
  router.attach_state(state);
  router.set_access_policy({1, {}});
  IncomingRequest req{"GET", "/token", {{"Host", "localhost:1"}}, nullptr};
  EXPECT_EQ(router.handle(req).body, "token-1");
}

class FixedBody final : public BodySource {
 public:
  explicit FixedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::uint64_t> declared_length() const override { return bytes_.size(); }
  bool stream(const std::function<bool(std::string_view)>& sink, std::string&) override {
    return sink(bytes_);
  }

 private:
  std::string bytes_;
};

Result<std::string> read_name(const json::Reader& r, const json::Node& n) {
  static constexpr json::FieldSpec kFields[] = {json::required("name")};
  std::string name;
  LV_RETURN_IF_ERROR(r.read_record(
                         n, "struct Named", kFields,
                         [&](std::size_t, const json::Node& v) -> Result<void> {
                           LV_ASSIGN_OR_RETURN(name, r.read_string(v), "name");
                           return {};
                         },
                         [](std::size_t) {}),
                     "");
  return name;
}

TEST(Router, optional_bodies_fall_back_to_none_and_free_values_take_any_json) {
  Router router({
      {Method::POST, "/maybe",
       [](RequestContext& ctx) {
         auto name = ctx.optional_json_body<std::string>(read_name);
         return Reply::text(200, name.value_or("<none>"));
       }},
      {Method::POST, "/value",
       [](RequestContext& ctx) {
         auto doc = ctx.json_value_body();
         if (!doc) return Reply::failure(doc.error());
         return Reply::text(200, json::Reader::describe(doc->root()));
       }},
  });
  router.set_access_policy({1, {}});
  struct Case {
    std::string target, content_type;
    std::optional<std::string> body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"/maybe", "application/json", R"({"name":"x"})", 200, "x"},
      {"/maybe", "", std::nullopt, 200, "<none>"},
      {"/maybe", "application/json", "x", 200, "<none>"},
      {"/maybe", "application/x-www-form-urlencoded", "name=x", 200, "<none>"},
      {"/maybe", "application/json", "{}", 200, "<none>"},
      {"/value", "application/json", R"("just text")", 200, "string \"just text\""},
      {"/value", "application/json", "12", 200, "integer `12`"},
      {"/value", "", "12", 415, "Expected request with `Content-Type: application/json`"},
      {"/value", "application/json", "[1", 400,
       "Failed to parse the request body as JSON: EOF while parsing a list at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.value_or("<no body>"));
    std::optional<FixedBody> body;
    if (c.body) body.emplace(*c.body);
    Headers headers{{"Host", "localhost:1"}};
    if (!c.content_type.empty()) headers.push_back({"Content-Type", c.content_type});
    IncomingRequest req{"POST", c.target, headers, body ? &*body : nullptr};
    Reply r = router.handle(req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
}

TEST(Router, a_handler_that_throws_gives_500_and_the_request_leaves_the_table) {
  InFlightRequests table;
  Router router({{Method::GET, "/boom", [](RequestContext&) -> Reply { throw std::runtime_error("boom"); }}},
                &table);
  router.set_access_policy({1, {}});
  IncomingRequest req{"GET", "/boom", {{"Host", "localhost:1"}}, nullptr};
  EXPECT_EQ(router.handle(req).status, 500);
  EXPECT_TRUE(table.snapshot().empty());
}

TEST(RouterDeathTest, a_pair_registered_twice_stops_at_start) {
  auto h = [](RequestContext&) { return Reply::empty(200); };
  EXPECT_DEATH(Router({{Method::GET, "/a", h}, {Method::GET, "/a", h}}), "registered twice");
  EXPECT_DEATH(Router({{Method::GET, "/a/:id", h}, {Method::POST, "/a/:uuid", h}}), "two parameter names");
}

}  // namespace
}  // namespace lumvale::daemon
