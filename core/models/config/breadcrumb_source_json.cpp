#include "core/models/config/breadcrumb_source.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <tuple>
#include <utility>

#include "core/models/config/read_util.h"

namespace lumvale::config {

namespace {

using namespace breadcrumb;

// A kind's fields are described once and read and written from the description. The
// array-form rule follows from a field's type: a text is required, an optional text
// must be present (null allowed), a list may be left off the end.
template <class K, class M>
struct Field {
  std::string_view key;
  M K::*member;
};

template <class M>
constexpr json::FieldSpec spec_for(std::string_view key) {
  if constexpr (std::is_same_v<M, std::string>)
    return json::required(key);
  else if constexpr (std::is_same_v<M, std::optional<std::string>>)
    return json::optional_field(key);
  else
    return json::defaulted(key);
}

template <class K, class... M>
struct KindDef {
  using kind_type = K;
  std::string_view tag;
  std::string_view kind_name;
  std::tuple<Field<K, M>...> fields;
  std::array<json::FieldSpec, sizeof...(M)> specs;
};

template <class K, class... M>
constexpr KindDef<K, M...> kind(std::string_view tag, std::string_view kind_name, Field<K, M>... fields) {
  return {tag, kind_name, {fields...}, {spec_for<M>(fields.key)...}};
}

template <class K, class M>
constexpr Field<K, M> field(std::string_view key, M K::*member) {
  return {key, member};
}

// In the order of the variant's alternatives.
constexpr auto kKinds = std::make_tuple(
    kind("GitRepo", "git", field("path", &GitRepo::path), field("author_email", &GitRepo::author_email)),
    kind("GitLogFile", "git", field("path", &GitLogFile::path), field("repo_name", &GitLogFile::repo_name)),
    kind("BrowserHistory", "browser", field("browser", &BrowserHistory::browser),
         field("profile_path", &BrowserHistory::profile_path),
         field("exclude_patterns", &BrowserHistory::exclude_patterns)),
    kind("IMessage", "imessage", field("filter_contacts", &IMessage::filter_contacts)),
    kind("AppleHealthExport", "health", field("path", &AppleHealthExport::path)),
    kind("SlackApi", "slack", field("token", &SlackApi::token), field("channels", &SlackApi::channels)),
    kind("Telegram", "telegram", field("filter_chats", &Telegram::filter_chats)),
    kind("WhatsApp", "whatsapp", field("store_path", &WhatsApp::store_path),
         field("filter_chats", &WhatsApp::filter_chats)),
    kind("ChatExportFile", "chat-export", field("path", &ChatExportFile::path),
         field("platform", &ChatExportFile::platform), field("channel", &ChatExportFile::channel)),
    kind("Transactions", "transactions", field("path", &Transactions::path),
         field("account_name", &Transactions::account_name)));

constexpr std::size_t kKindCount = std::tuple_size_v<decltype(kKinds)>;
static_assert(kKindCount == std::variant_size_v<BreadcrumbSourceType>);

constexpr auto kTags =
    std::apply([](const auto&... d) { return std::array<std::string_view, kKindCount>{d.tag...}; }, kKinds);
constexpr auto kKindNames = std::apply(
    [](const auto&... d) { return std::array<std::string_view, kKindCount>{d.kind_name...}; }, kKinds);

// Calls `f` with the element `i` of the tuple `t` (i < size) and returns its result.
template <class Tuple, class F>
auto visit_at(const Tuple& t, std::size_t i, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    decltype(f(std::get<0>(t))) result{};
    ((I == i ? (void)(result = f(std::get<I>(t))) : void()), ...);
    return result;
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

Result<void> read_member(const json::Reader& r, const json::Node& v, std::string& out) {
  return detail::assign(out, r.read_string(v));
}
Result<void> read_member(const json::Reader& r, const json::Node& v, std::optional<std::string>& out) {
  return detail::assign(out, r.read_optional_string(v));
}
Result<void> read_member(const json::Reader& r, const json::Node& v, std::vector<std::string>& out) {
  return detail::assign(out, r.read_string_list(v));
}

template <class J>
J member_json(const std::string& v) {
  return J(v);
}
template <class J>
J member_json(const std::optional<std::string>& v) {
  return detail::optional_text<J>(v);
}
template <class J>
J member_json(const std::vector<std::string>& v) {
  return J(v);
}

template <class K, class... M>
Result<BreadcrumbSourceType> read_kind(const json::Reader& r, const json::Node& n,
                                       const KindDef<K, M...>& def, bool array_form) {
  K out;
  const std::string expecting = fmt::format("struct variant BreadcrumbSourceType::{}", def.tag);
  auto done = r.read_record(
      n, expecting, def.specs,
      [&](std::size_t i, const json::Node& v) {
        return visit_at(def.fields, i, [&](const auto& f) { return read_member(r, v, out.*(f.member)); });
      },
      [](std::size_t) {}, /*allow_array=*/true, /*skip=*/array_form ? 1 : 0);
  if (!done) return std::unexpected(std::move(done.error()));
  return BreadcrumbSourceType(std::in_place_type<K>, std::move(out));
}

// The tag: a string naming one of the kinds; a number is never a kind.
Result<std::size_t> read_tag(const json::Reader& r, const json::Node& tag) {
  if (tag.kind != json::Kind::string) return std::unexpected(r.invalid_type(tag, "variant identifier"));
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == tag.text) return i;
  return std::unexpected(r.unknown_variant(tag, tag.text, kTags));
}

constexpr json::FieldSpec kSourceFields[] = {
    json::required("id"),
    json::defaulted("identity_id"),
    json::defaulted("account_id"),
    json::required("enabled"),
    json::required("source_type"),
    json::required("label"),
    json::optional_field("last_imported_at"),
};

}  // namespace

std::string_view breadcrumb_type_name(const BreadcrumbSourceType& t) { return kTags[t.index()]; }
std::string_view breadcrumb_kind_name(const BreadcrumbSourceType& t) { return kKindNames[t.index()]; }

Result<BreadcrumbSourceType> read_breadcrumb_source_type(const json::Reader& r, const json::Node& n) {
  std::size_t index = 0;
  bool array_form = false;
  if (n.kind == json::Kind::object) {
    // The tag may stand anywhere; it is decided on as soon as it is met.
    const json::Member* tag = nullptr;
    for (const json::Member& m : n.members) {
      if (m.key != "type") continue;
      if (tag) return std::unexpected(r.duplicate_field(m, "type"));
      tag = &m;
      LV_ASSIGN_OR_RETURN(index, read_tag(r, m.value), "");
    }
    if (!tag) return std::unexpected(r.missing_field(n, "type"));
  } else if (n.kind == json::Kind::array) {
    if (n.items.empty()) return std::unexpected(r.missing_field(n, "type"));
    LV_ASSIGN_OR_RETURN(index, read_tag(r, n.items.front()), "");
    array_form = true;
  } else {
    return std::unexpected(r.invalid_type(n, "internally tagged enum BreadcrumbSourceType"));
  }
  return visit_at(kKinds, index, [&](const auto& def) { return read_kind(r, n, def, array_form); });
}

Result<BreadcrumbSource> read_breadcrumb_source(const json::Reader& r, const json::Node& n) {
  BreadcrumbSource out;
  auto done = r.read_record(
      n, "struct BreadcrumbSource", kSourceFields,
      [&](std::size_t i, const json::Node& v) -> Result<void> {
        switch (i) {
          case 0:
            return detail::assign(out.id, r.read_string(v));
          case 1:
            return detail::assign(out.identity_id, r.read_string(v));
          case 2:
            return detail::assign(out.account_id, r.read_string(v));
          case 3:
            return detail::assign(out.enabled, r.read_bool(v));
          case 4:
            return detail::assign(out.source_type, read_breadcrumb_source_type(r, v));
          case 5:
            return detail::assign(out.label, r.read_string(v));
          default:
            return detail::assign(out.last_imported_at, r.read_optional_string(v));
        }
      },
      [](std::size_t) {});
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

template <class J>
J to_json_as(const BreadcrumbSourceType& t) {
  J out = J::object();
  out["type"] = std::string(breadcrumb_type_name(t));
  visit_at(kKinds, t.index(), [&](const auto& def) {
    const auto& value = std::get<typename std::decay_t<decltype(def)>::kind_type>(t);
    std::apply(
        [&](const auto&... f) { ((out[std::string(f.key)] = member_json<J>(value.*(f.member))), ...); },
        def.fields);
    return 0;
  });
  return out;
}

template <class J>
J to_json_as(const BreadcrumbSource& s) {
  J out = J::object();
  out["id"] = s.id;
  out["identity_id"] = s.identity_id;
  out["account_id"] = s.account_id;
  out["enabled"] = s.enabled;
  out["source_type"] = to_json_as<J>(s.source_type);
  out["label"] = s.label;
  out["last_imported_at"] = detail::optional_text<J>(s.last_imported_at);
  return out;
}

LV_CONFIG_JSON_FORMS(breadcrumb_source, BreadcrumbSource)

template nlohmann::json to_json_as<nlohmann::json>(const BreadcrumbSourceType&);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(const BreadcrumbSourceType&);
template nlohmann::json to_json_as<nlohmann::json>(const BreadcrumbSource&);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(const BreadcrumbSource&);

}  // namespace lumvale::config
