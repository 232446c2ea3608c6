// The data file of a time log or breadcrumb source, read leniently: members of the
// wrong type fall back to their empty values rather than failing the file.
#include "core-lib/services/registry_time_entries.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace lumvale::services {

namespace {

std::string text_member(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

TimeLogEntryFields read_entry(const nlohmann::json& entry) {
  TimeLogEntryFields fields;
  if (!entry.is_object()) return fields;
  if (auto ts = entry.find("ts"); ts != entry.end()) {
    if (ts->is_number_unsigned()) {
      auto u = ts->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fields.ts = static_cast<std::int64_t>(u);
    } else if (ts->is_number_integer()) {
      fields.ts = ts->get<std::int64_t>();
    }
  }
  if (auto hours = entry.find("hours"); hours != entry.end() && hours->is_number())
    fields.hours = hours->get<double>();
  fields.client = text_member(entry, "client");
  fields.project = text_member(entry, "project");
  fields.category = text_member(entry, "category");
  fields.source = text_member(entry, "source");
  fields.source_detail = text_member(entry, "source_detail");
  fields.text = text_member(entry, "text");
  return fields;
}

}  // namespace

Result<TimeLogFile> parse_time_log_json(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  TimeLogFile file;
  if (!doc.is_object()) return file;
  if (auto meta = doc.find("metadata"); meta != doc.end() && meta->is_object()) {
    if (auto type = meta->find("itemType"); type != meta->end() && type->is_string())
      file.item_type = type->get<std::string>();
  }
  if (auto entries = doc.find("entries"); entries != doc.end() && entries->is_array()) {
    file.entries.reserve(entries->size());
    for (const auto& entry : *entries) file.entries.push_back(read_entry(entry));
  }
  return file;
}

}  // namespace lumvale::services
