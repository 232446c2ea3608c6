#include "core/models/config/app_features.h"

#include <nlohmann/json.hpp>

#include <array>

#include "core/models/config/read_util.h"

namespace lumvale::config {

namespace {

// All ten switches default to off in both forms.
constexpr json::FieldSpec kAppFeaturesFields[] = {
    json::defaulted("capture_voice_memos"), json::defaulted("capture_photos"),
    json::defaulted("capture_videos"),      json::defaulted("capture_time_logs"),
    json::defaulted("capture_breadcrumbs"), json::defaulted("transcribe_audio"),
    json::defaulted("caption_photos"),      json::defaulted("generate_rollups"),
    json::defaulted("time_reporting"),      json::defaulted("claude_code"),
};

constexpr json::FieldSpec kPenroyAsksFields[] = {
    json::defaulted("silenced"),
    json::defaulted("silenced_at"),
    json::defaulted("silenced_reason"),
};

template <class F>
auto feature_slots(F& f) {
  return std::array{&f.capture_voice_memos, &f.capture_photos,   &f.capture_videos, &f.capture_time_logs,
                    &f.capture_breadcrumbs, &f.transcribe_audio, &f.caption_photos, &f.generate_rollups,
                    &f.time_reporting,      &f.claude_code};
}
}  // namespace

Result<AppFeatures> read_app_features(const json::Reader& r, const json::Node& n) {
  AppFeatures out;
  auto slots = feature_slots(out);
  auto done = r.read_record(
      n, "struct AppFeatures", kAppFeaturesFields,
      [&](std::size_t i, const json::Node& v) { return detail::assign(*slots[i], r.read_bool(v)); },
      [](std::size_t) {});
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}
template <class J>
J to_json_as(const AppFeatures& f) {
  J out = J::object();
  auto slots = feature_slots(f);
  for (std::size_t i = 0; i < slots.size(); ++i) out[std::string(kAppFeaturesFields[i].key)] = *slots[i];
  return out;
}
LV_CONFIG_JSON_FORMS(app_features, AppFeatures)

// --- PenroyAsks ---
Result<PenroyAsks> read_penroy_asks(const json::Reader& r, const json::Node& n) {
  PenroyAsks out;
  auto done = r.read_record(
      n, "struct PenroyAsks", kPenroyAsksFields,
      [&](std::size_t i, const json::Node& v) -> Result<void> {
        switch (i) {
          case 0:
            return detail::assign(out.silenced, r.read_bool(v));
          case 1:
            return detail::assign(out.silenced_at, r.read_optional_string(v));
          default:
            return detail::assign(out.silenced_reason, r.read_optional_string(v));
        }
      },
      [](std::size_t) {});
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}
template <class J>
J to_json_as(const PenroyAsks& a) {
  J out = J::object();
  out["silenced"] = a.silenced;
  out["silenced_at"] = detail::optional_text<J>(a.silenced_at);
  out["silenced_reason"] = detail::optional_text<J>(a.silenced_reason);
  return out;
}
LV_CONFIG_JSON_FORMS(penroy_asks, PenroyAsks)

template nlohmann::json to_json_as<nlohmann::json>(const AppFeatures&);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(const AppFeatures&);
template nlohmann::json to_json_as<nlohmann::json>(const PenroyAsks&);
template nlohmann::ordered_json to_json_as<nlohmann::ordered_json>(const PenroyAsks&);

}  // namespace lumvale::config
