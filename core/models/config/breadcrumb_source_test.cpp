#include "core/models/config/breadcrumb_source.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lumvale::config {
namespace {

using namespace breadcrumb;

std::string error_of(std::string_view text) {
  auto r = breadcrumb_source_from_json_text(text);
  return r ? "(read without error)" : r.error().display();
}

BreadcrumbSource read_ok(std::string_view text) {
  auto r = breadcrumb_source_from_json_text(text);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r.value_or(BreadcrumbSource{});
}

// A source around the given source_type value.
std::string with_kind(std::string_view kind) {
  return std::string(R"({"id":"a","enabled":true,"label":"L","source_type":)") + std::string(kind) + "}";
}

BreadcrumbSourceType kind_ok(std::string_view kind) { return read_ok(with_kind(kind)).source_type; }

constexpr std::string_view kAllKinds =
    "expected one of `GitRepo`, `GitLogFile`, `BrowserHistory`, `IMessage`, `AppleHealthExport`, `SlackApi`, "
    "`Telegram`, `WhatsApp`, `ChatExportFile`, `Transactions`";

TEST(BreadcrumbSource, reading_errors_name_the_fault_and_its_place) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"a","label":"Git","source_type":{"type":"GitRepo","path":"p"}})",
       "missing field `enabled` at line 1 column 68"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"enabled":true,"source_type":{"type":"IMessage"}})", "missing field `id` at line 1 column 50"},
      {R"({"label":"A","label":"B"})", "duplicate field `label` at line 1 column 20"},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"("x")", "invalid type: string \"x\", expected struct BreadcrumbSource at line 1 column 3"},
      // The array form needs last_imported_at (null allowed); identity_id and account_id may be left off.
      {R"(["a","","",true,{"type":"Telegram"},"T"])",
       "invalid length 6, expected struct BreadcrumbSource with 7 elements at line 1 column 40"},
      {R"(["a"])", "invalid length 3, expected struct BreadcrumbSource with 7 elements at line 1 column 5"},
      {R"(["a","","",true,{"type":"Telegram"},"T",null,1])", "trailing characters at line 1 column 45"},
      // The kind.
      {with_kind(R"("Telegram")"),
       "invalid type: string \"Telegram\", expected internally tagged enum BreadcrumbSourceType at line 1 "
       "column 61"},
      {with_kind("null"),
       "invalid type: null, expected internally tagged enum BreadcrumbSourceType at line 1 column 55"},
      {with_kind(R"({"type":"telegram"})"),
       fmt::format("unknown variant `telegram`, {} at line 1 column 69", kAllKinds)},
      {with_kind(R"({"type":"Git Repo"})"),
       fmt::format("unknown variant `Git Repo`, {} at line 1 column 69", kAllKinds)},
      {with_kind(R"({"type":0})"),
       "invalid type: integer `0`, expected variant identifier at line 1 column 60"},
      {with_kind(R"({"path":"x"})"), "missing field `type` at line 1 column 63"},
      {with_kind(R"({"type":"GitRepo","path":"x","type":"GitRepo"})"),
       "duplicate field `type` at line 1 column 86"},
      {with_kind("[]"), "missing field `type` at line 1 column 53"},
      {with_kind(R"({"type":"AppleHealthExport"})"), "missing field `path` at line 1 column 79"},
      {with_kind(R"({"type":"SlackApi","channels":["general"]})"),
       "missing field `token` at line 1 column 93"},
      {with_kind(R"({"type":"ChatExportFile","path":"a.txt"})"),
       "missing field `platform` at line 1 column 91"},
      {with_kind(R"({"type":"WhatsApp","filter_chats":null})"),
       "invalid type: null, expected a sequence at line 1 column 89"},
      {with_kind(R"({"type":"BrowserHistory","browser":"b","exclude_patterns":null})"),
       "invalid type: null, expected a sequence at line 1 column 113"},
      {with_kind(R"({"type":"GitRepo","path":"a","path":"b"})"),
       "duplicate field `path` at line 1 column 86"},
      {with_kind(R"({"type":"GitRepo","path":5})"),
       "invalid type: integer `5`, expected a string at line 1 column 77"},
      {with_kind(R"(["GitRepo","C:/src/app"])"),
       "invalid length 1, expected struct variant BreadcrumbSourceType::GitRepo with 2 elements at line 1 "
       "column 75"},
      {with_kind(R"(["AppleHealthExport"])"),
       "invalid length 0, expected struct variant BreadcrumbSourceType::AppleHealthExport with 1 element at "
       "line 1 "
       "column 72"},
      {with_kind(R"(["Telegram",[],1])"), "trailing characters at line 1 column 66"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(error_of(input), expected);
  }
}

TEST(BreadcrumbSource, missing_fields_take_defaults_and_every_key_is_written_in_order) {
  BreadcrumbSource source = read_ok(
      R"({"id":"a","enabled":true,"label":"Git","source_type":{"type":"GitRepo","path":"C:/src/app"},"x":1})");
  EXPECT_EQ(source,
            (BreadcrumbSource{"a", "", "", true, GitRepo{"C:/src/app", std::nullopt}, "Git", std::nullopt}));
  EXPECT_EQ(write_breadcrumb_source_json(source).dump(),
            R"({"id":"a","identity_id":"","account_id":"","enabled":true,)"
            R"("source_type":{"type":"GitRepo","path":"C:/src/app","author_email":null},"label":"Git",)"
            R"("last_imported_at":null})");
}

TEST(BreadcrumbSource, kinds_read_from_either_form_wherever_the_tag_stands) {
  EXPECT_EQ(kind_ok(R"({"path":"export.zip","type":"AppleHealthExport"})"),
            BreadcrumbSourceType(AppleHealthExport{"export.zip"}));
  EXPECT_EQ(kind_ok(R"({"type":"IMessage"})"), BreadcrumbSourceType(IMessage{}));
  EXPECT_EQ(kind_ok(R"({"type":"Telegram"})"), BreadcrumbSourceType(Telegram{}));
  EXPECT_EQ(kind_ok(R"({"type":"WhatsApp"})"), BreadcrumbSourceType(WhatsApp{}));
  // Keys of other kinds are skipped.
  EXPECT_EQ(kind_ok(R"({"type":"GitRepo","path":"x","repo_name":"y","author_email":null})"),
            BreadcrumbSourceType(GitRepo{"x", std::nullopt}));
  EXPECT_EQ(kind_ok(R"({"type":"BrowserHistory","browser":"edge"})"),
            BreadcrumbSourceType(BrowserHistory{"edge"}));
  EXPECT_EQ(kind_ok(R"(["GitRepo","C:/src/app",null])"),
            BreadcrumbSourceType(GitRepo{"C:/src/app", std::nullopt}));
  EXPECT_EQ(kind_ok(R"(["BrowserHistory","edge",null])"), BreadcrumbSourceType(BrowserHistory{"edge"}));
  EXPECT_EQ(kind_ok(R"(["IMessage"])"), BreadcrumbSourceType(IMessage{}));
  EXPECT_EQ(kind_ok(R"(["Transactions","t.csv","Giro"])"),
            BreadcrumbSourceType(Transactions{"t.csv", "Giro"}));
}

TEST(BreadcrumbSource, each_kind_has_its_tag_and_short_name) {
  const std::tuple<BreadcrumbSourceType, std::string_view, std::string_view> kinds[] = {
      {GitRepo{}, "GitRepo", "git"},
      {GitLogFile{}, "GitLogFile", "git"},
      {BrowserHistory{}, "BrowserHistory", "browser"},
      {IMessage{}, "IMessage", "imessage"},
      {AppleHealthExport{}, "AppleHealthExport", "health"},
      {SlackApi{}, "SlackApi", "slack"},
      {Telegram{}, "Telegram", "telegram"},
      {WhatsApp{}, "WhatsApp", "whatsapp"},
      {ChatExportFile{}, "ChatExportFile", "chat-export"},
      {Transactions{}, "Transactions", "transactions"},
  };
  for (const auto& [kind, tag, name] : kinds) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(breadcrumb_type_name(kind), tag);
    EXPECT_EQ(breadcrumb_kind_name(kind), name);
  }
}

TEST(BreadcrumbSource, value_form_sorts_keys_and_reads_back_equal) {
  BreadcrumbSource source{
      "s", "me", "acc", false, SlackApi{"xoxb", {"general"}}, "Slack", "2026-01-01T00:00:00+00:00"};
  nlohmann::json value = breadcrumb_source_to_json_value(source);
  EXPECT_EQ(value["source_type"].dump(), R"({"channels":["general"],"token":"xoxb","type":"SlackApi"})");
  EXPECT_EQ(breadcrumb_source_from_json_value(value), source);

  auto bad = breadcrumb_source_from_json_value(
      nlohmann::json::parse(R"({"id":"a","enabled":true,"label":"L","source_type":{}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "missing field `type`");
}

}  // namespace
}  // namespace lumvale::config
