// Feeds arbitrary bytes as one request, head and body, to what reads request data:
// the head's header fields and framing checks, the router's Host and Origin checks,
// path and query decoding, and the JSON record, JSON value and multipart body readers.
// None may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core-lib/daemon/http_server.h"
#include "core-lib/daemon/request_body.h"
#include "core-lib/daemon/router.h"

namespace {

using namespace lumvale;
using namespace lumvale::daemon;

class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string_view bytes) : bytes_(bytes) {}
  std::optional<std::uint64_t> declared_length() const override { return bytes_.size(); }
  bool stream(const std::function<bool(std::string_view)>& sink, std::string&) override {
    // In two pieces, as a connection may deliver it.
    const std::size_t half = bytes_.size() / 2;
    return sink(bytes_.substr(0, half)) && sink(bytes_.substr(half));
  }

 private:
  std::string_view bytes_;
};

struct Record {
  std::string name;
  std::uint32_t count = 0;
  std::size_t kind = 0;
};

Result<Record> read_record(const json::Reader& r, const json::Node& n) {
  static constexpr json::FieldSpec kFields[] = {json::required("name"), json::defaulted("count"),
                                                json::optional_field("kind")};
  static constexpr std::string_view kKinds[] = {"ac", "battery"};
  Record out;
  LV_RETURN_IF_ERROR(r.read_record(
                         n, "struct Record", kFields,
                         [&](std::size_t i, const json::Node& v) -> Result<void> {
                           if (i == 0) {
                             LV_ASSIGN_OR_RETURN(out.name, r.read_string(v), "name");
                           } else if (i == 1) {
                             LV_ASSIGN_OR_RETURN(out.count, r.read_u32(v), "count");
                           } else {
                             LV_ASSIGN_OR_RETURN(out.kind, r.read_enum_index(v, kKinds), "kind");
                           }
                           return {};
                         },
                         [](std::size_t) {}),
                     "");
  return out;
}

bool is_named(const Header& h, std::string_view name) {
  if (h.name.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if ((h.name[i] | 0x20) != (name[i] | 0x20)) return false;
  return true;
}

const Router& router() {
  static const Router r = [] {
    std::vector<RouteRow> rows;
    rows.push_back({Method::POST, "/record", [](RequestContext& ctx) {
                      auto v = ctx.json_body<Record>(read_record);
                      return v ? Reply::text(200, v->name) : Reply::failure(v.error());
                    }});
    rows.push_back({Method::POST, "/value", [](RequestContext& ctx) {
                      auto v = ctx.json_value_body();
                      return v ? Reply::empty(204) : Reply::failure(v.error());
                    }});
    rows.push_back({Method::POST, "/form", [](RequestContext& ctx) {
                      auto boundary = multipart_boundary(ctx.header("Content-Type"));
                      if (!boundary) return Reply::failure(wrong_form_content_type());
                      auto bytes = ctx.body_bytes();
                      if (!bytes) return Reply::failure(bytes.error());
                      FormLimits limits;
                      limits.max_parts = 8;
                      auto parts = parse_multipart_form(*bytes, *boundary, limits);
                      if (!parts) return Reply::failure(parts.error());
                      std::size_t total = 0;
                      for (const auto& p : *parts) total += p.name.size() + p.data.size();
                      return Reply::text(200, std::to_string(total));
                    }});
    rows.push_back({Method::GET, "/query", [](RequestContext& ctx) {
                      auto q = ctx.query_record<std::size_t>([](const QueryPairs& pairs) -> Result<std::size_t> {
                        if (pairs.size() > 3) return fail("too many");
                        return pairs.size();
                      });
                      return q ? Reply::empty(204) : Reply::failure(q.error());
                    }});
    rows.push_back({Method::GET, "/item/:id/audio", [](RequestContext& ctx) {
                      return Reply::text(200, std::string(ctx.param("id").value_or("")));
                    }});
    rows.push_back({Method::GET, "/item/pending", [](RequestContext&) { return Reply::empty(204); }});
    Router built(std::move(rows));
    built.set_access_policy({4242, {"app://desktop"}});
    return built;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t head_end = input.find("\n\r\n");
  const std::string_view head = head_end == std::string_view::npos ? input : input.substr(0, head_end + 3);
  const std::string_view body = head_end == std::string_view::npos ? std::string_view{} : input.substr(head_end + 3);

  auto fields = read_head_fields(head);
  if (!fields) return 0;
  (void)check_body_framing(*fields);

  // The request line: METHOD SP TARGET SP VERSION.
  const std::string_view line = head.substr(0, head.find('\r'));
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return 0;

  IncomingRequest request;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  request.headers = std::move(*fields);
  StringBody source(body);
  request.body = &source;
  (void)router().handle(request);

  // Once more past the access checks, so the readers behind them run on every input.
  std::erase_if(request.headers, [](const Header& h) { return is_named(h, "Host") || is_named(h, "Origin"); });
  request.headers.push_back({"Host", "127.0.0.1:4242"});
  StringBody again(body);
  request.body = &again;
  (void)router().handle(request);
  return 0;
}
