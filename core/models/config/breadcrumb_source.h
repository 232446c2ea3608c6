// Breadcrumb sources (`breadcrumb_sources` of AppConfig): one place from which the
// daemon imports a trail of the person's activity, and its kind.
//
// A kind is read from an object carrying its name under "type" beside its fields
// ("type" may stand anywhere) or from an array whose first element is the name and
// whose other elements are the fields in order; it is written as an object with
// "type" first. The "SlackApi" token is a credential: these codecs take and give the
// value; the AppConfig codec puts it into the secret store (credentials.h).
//
// `write_*_json` gives the value in record order (an ordered_json: the text form, which
// the AppConfig writer lays out); `*_to_json_value` the same with sorted keys.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json/reader.h"

namespace lumvale::config {

namespace breadcrumb {

struct GitRepo {
  std::string path;
  std::optional<std::string> author_email;
  bool operator==(const GitRepo&) const = default;
};
struct GitLogFile {
  std::string path;
  std::string repo_name;
  bool operator==(const GitLogFile&) const = default;
};
struct BrowserHistory {
  std::string browser;
  std::optional<std::string> profile_path;
  std::vector<std::string> exclude_patterns;
  bool operator==(const BrowserHistory&) const = default;
};
struct IMessage {
  std::vector<std::string> filter_contacts;
  bool operator==(const IMessage&) const = default;
};
struct AppleHealthExport {
  std::string path;
  bool operator==(const AppleHealthExport&) const = default;
};
struct SlackApi {
  std::string token;  // secret
  std::vector<std::string> channels;
  bool operator==(const SlackApi&) const = default;
};
struct Telegram {
  std::vector<std::string> filter_chats;
  bool operator==(const Telegram&) const = default;
};
struct WhatsApp {
  std::optional<std::string> store_path;
  std::vector<std::string> filter_chats;
  bool operator==(const WhatsApp&) const = default;
};
struct ChatExportFile {
  std::string path;
  std::string platform;
  std::string channel;
  bool operator==(const ChatExportFile&) const = default;
};
struct Transactions {
  std::string path;
  std::string account_name;
  bool operator==(const Transactions&) const = default;
};

}  // namespace breadcrumb

// The alternatives stand in the order of their tag names in the unknown-variant message.
using BreadcrumbSourceType =
    std::variant<breadcrumb::GitRepo, breadcrumb::GitLogFile, breadcrumb::BrowserHistory,
                 breadcrumb::IMessage, breadcrumb::AppleHealthExport, breadcrumb::SlackApi,
                 breadcrumb::Telegram, breadcrumb::WhatsApp, breadcrumb::ChatExportFile,
                 breadcrumb::Transactions>;

struct BreadcrumbSource {
  std::string id;
  std::string identity_id;  // empty: not chosen
  std::string account_id;   // empty: none
  bool enabled = false;
  BreadcrumbSourceType source_type;
  std::string label;
  std::optional<std::string> last_imported_at;
  bool operator==(const BreadcrumbSource&) const = default;
};

// The tag written under "type": "GitRepo", "GitLogFile", ..., "Transactions".
std::string_view breadcrumb_type_name(const BreadcrumbSourceType& t);
// The kind's short name in import events and errors: "git" (both git kinds), "browser",
// "imessage", "health", "slack", "telegram", "whatsapp", "chat-export", "transactions".
std::string_view breadcrumb_kind_name(const BreadcrumbSourceType& t);

Result<BreadcrumbSourceType> read_breadcrumb_source_type(const json::Reader& r, const json::Node& n);
Result<BreadcrumbSource> read_breadcrumb_source(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_breadcrumb_source_json(const BreadcrumbSource& s);
nlohmann::json breadcrumb_source_to_json_value(const BreadcrumbSource& s);
Result<BreadcrumbSource> breadcrumb_source_from_json_text(std::string_view text);
Result<BreadcrumbSource> breadcrumb_source_from_json_value(const nlohmann::json& value);

// The JSON value, `J` being nlohmann::json (keys sorted) or nlohmann::ordered_json
// (record order, "type" first in the kind). Instantiated for both.
template <class J>
J to_json_as(const BreadcrumbSourceType& t);
template <class J>
J to_json_as(const BreadcrumbSource& s);

}  // namespace lumvale::config
