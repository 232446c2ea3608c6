// The explicit feature switches (`features` of AppConfig) and the state of the asks
// of the penroy edition (`penroy_asks`): read from an object or an array of their
// values, every member missing on reading taking its default, written with every
// member in record order.
//
// `write_*_json` gives the value in record order (an ordered_json: the text form, which
// the AppConfig writer lays out); `*_to_json_value` the same with sorted keys.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/reader.h"

namespace lumvale::config {

// Explicit feature switches; every switch missing on reading is off.
struct AppFeatures {
  bool capture_voice_memos = false;
  bool capture_photos = false;
  bool capture_videos = false;
  bool capture_time_logs = false;
  bool capture_breadcrumbs = false;
  bool transcribe_audio = false;
  bool caption_photos = false;
  bool generate_rollups = false;
  bool time_reporting = false;
  bool claude_code = false;
  bool operator==(const AppFeatures&) const = default;
};

Result<AppFeatures> read_app_features(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_app_features_json(const AppFeatures& f);
nlohmann::json app_features_to_json_value(const AppFeatures& f);
Result<AppFeatures> app_features_from_json_text(std::string_view text);
Result<AppFeatures> app_features_from_json_value(const nlohmann::json& value);

// Whether the person silenced the asks of the penroy edition, when and why.
struct PenroyAsks {
  bool silenced = false;
  std::optional<std::string> silenced_at;
  std::optional<std::string> silenced_reason;
  bool operator==(const PenroyAsks&) const = default;
};

Result<PenroyAsks> read_penroy_asks(const json::Reader& r, const json::Node& n);
nlohmann::ordered_json write_penroy_asks_json(const PenroyAsks& a);
nlohmann::json penroy_asks_to_json_value(const PenroyAsks& a);
Result<PenroyAsks> penroy_asks_from_json_text(std::string_view text);
Result<PenroyAsks> penroy_asks_from_json_value(const nlohmann::json& value);

// The JSON value of a record, `J` being nlohmann::json (keys sorted) or
// nlohmann::ordered_json (record order). Instantiated for both.
template <class J>
J to_json_as(const AppFeatures& f);
template <class J>
J to_json_as(const PenroyAsks& a);

}  // namespace lumvale::config
