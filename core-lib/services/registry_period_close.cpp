#include "core-lib/services/registry_period_close.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <variant>

#include <fmt/format.h>

#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_writes.h"
#include "core-lib/services/vault_discovery.h"
#include "core-lib/utils/asset_note.h"
#include "core-lib/utils/frontmatter.h"
#include "core/log.h"
#include "core/text/unicode.h"
#include "core/yaml/event_reader.h"
#include "core/yaml/scalar.h"
#include "decisions/set_keys.h"

namespace lumvale::services {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_period_close");
  return l;
}

// A top-level front-matter value, resolved as far as the rows need: a text, an
// integer, a float, or something else (null, boolean, collection, alias).
struct YamlInteger {
  yaml::Integer value;
  std::optional<double> as_float;  // for integers beyond 64 bits
};
using FrontValue = std::variant<std::monostate, std::string, YamlInteger, double>;
using FrontMap = std::map<std::string, FrontValue, std::less<>>;

FrontValue resolve(const yaml::Scalar& scalar) {
  if (!scalar.plain) return std::string(scalar.text);
  if (yaml::is_null(scalar) || yaml::to_bool(scalar)) return std::monostate{};
  if (auto integer = yaml::to_integer(scalar)) return YamlInteger{*integer, yaml::to_float(scalar)};
  if (auto number = yaml::to_float(scalar)) return *number;
  return std::string(scalar.text);
}

// The top-level mapping of a front-matter block; a block that is not a mapping has no
// keys. A key given twice is an error, as a generic YAML reader would report it.
Result<FrontMap> read_front_map(std::string_view text) {
  yaml::EventReader reader(text);
  FrontMap map;
  LV_ASSIGN_OR_RETURN(yaml::Event event, reader.next(), "");
  if (event != yaml::Event::mapping_start) {
    if (event != yaml::Event::end) LV_RETURN_IF_ERROR(reader.skip(), "");
  } else {
    while (true) {
      LV_ASSIGN_OR_RETURN(yaml::Event key_event, reader.next(), "");
      if (key_event == yaml::Event::mapping_end) break;
      std::optional<std::string> key;
      if (key_event == yaml::Event::scalar)
        key = std::string(reader.scalar().text);
      else
        LV_RETURN_IF_ERROR(reader.skip(), "");
      const yaml::Mark key_mark = reader.mark();
      LV_ASSIGN_OR_RETURN(yaml::Event value_event, reader.next(), "");
      FrontValue value;
      if (value_event == yaml::Event::scalar)
        value = resolve(reader.scalar());
      else
        LV_RETURN_IF_ERROR(reader.skip(), "");
      if (!key) continue;
      if (!map.emplace(*key, std::move(value)).second)
        return fail(
            yaml::EventReader::error_at(fmt::format("duplicate entry with key \"{}\"", *key), key_mark));
    }
  }
  LV_ASSIGN_OR_RETURN(yaml::Event last, reader.next(), "");
  if (last != yaml::Event::end) return fail(reader.error_here("unexpected content after the document"));
  return map;
}

const FrontValue* find(const FrontMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::optional<std::string> front_matter_text(const FrontMap& map, std::string_view key) {
  const FrontValue* value = find(map, key);
  if (value && std::holds_alternative<std::string>(*value)) return std::get<std::string>(*value);
  return std::nullopt;
}

std::int64_t sort_order_of(const FrontMap& map) {
  const FrontValue* value = find(map, "sort_order");
  if (!value || !std::holds_alternative<YamlInteger>(*value)) return 0;
  const yaml::Integer& n = std::get<YamlInteger>(*value).value;
  if (!n.fits) return 0;
  if (n.negative) {
    if (n.magnitude > 9223372036854775808ULL) return 0;
    return n.magnitude == 9223372036854775808ULL ? INT64_MIN : -static_cast<std::int64_t>(n.magnitude);
  }
  if (n.magnitude == 0 || n.magnitude > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return static_cast<std::int64_t>(n.magnitude);
}

std::optional<double> amount_of(const FrontMap& map) {
  const FrontValue* value = find(map, "amount");
  if (!value) return std::nullopt;
  if (const double* number = std::get_if<double>(value)) return *number;
  if (const YamlInteger* integer = std::get_if<YamlInteger>(value)) {
    if (integer->as_float) return integer->as_float;
    const double magnitude = static_cast<double>(integer->value.magnitude);
    return integer->value.negative ? -magnitude : magnitude;
  }
  if (const std::string* text = std::get_if<std::string>(value)) return parse_amount_text(*text);
  return std::nullopt;
}

std::string period_from_folder(const fs::path& file) {
  return text::path_text(file.parent_path().filename());
}

Result<std::string> read_text_file(const fs::path& path) {
  LV_ASSIGN_OR_RETURN(utils::NoteText note, utils::read_note_text(path), "");
  if (!text::is_valid_utf8(note.text)) return fail("stream did not contain valid UTF-8");
  return std::move(note.text);
}

Result<void> run_bound(utils::Database& db, std::string_view sql,
                       const std::function<void(RowBinder&)>& bind_values) {
  LV_ASSIGN_OR_RETURN(auto stmt, db.prepare(sql), "");
  RowBinder bind(stmt);
  bind_values(bind);
  LV_RETURN_IF_ERROR(bind.result(), "");
  return stmt.run();
}

}  // namespace

std::string books_from_path(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) parts.push_back(text::path_text(part));
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i] != "bookkeeping") continue;
    if (i + 1 >= parts.size() || decisions::is_period_key(parts[i + 1])) return "";
    return parts[i + 1];
  }
  return "";
}

std::optional<double> parse_amount_text(std::string_view text) {
  std::string kept;
  for (char c : text)
    if ((c >= '0' && c <= '9') || c == '+' || c == ',' || c == '-' || c == '.') kept += c;
  if (kept.empty()) return std::nullopt;
  const std::size_t n = kept.size();
  const std::size_t d = kept.rfind('.');
  const std::size_t c = kept.rfind(',');
  auto drop = [&](char ch) { std::erase(kept, ch); };
  auto commas_to_points = [&] { std::replace(kept.begin(), kept.end(), ',', '.'); };
  if (c != std::string::npos) {
    if (d != std::string::npos && d < c) {
      drop('.');
      commas_to_points();
    } else if (d != std::string::npos) {
      drop(',');
    } else if (n - c - 1 == 1 || n - c - 1 == 2) {
      commas_to_points();
    } else {
      drop(',');
    }
  } else if (d != std::string::npos && std::count(kept.begin(), kept.end(), '.') == 1 && n - d - 1 == 3 &&
             n >= 5) {
    drop('.');
  }
  // An optional sign, digits, an optional point and fraction; at least one digit.
  std::size_t i = 0;
  if (i < kept.size() && (kept[i] == '+' || kept[i] == '-')) ++i;
  std::size_t digits = 0, points = 0;
  for (; i < kept.size(); ++i) {
    if (kept[i] >= '0' && kept[i] <= '9')
      ++digits;
    else if (kept[i] == '.' && points == 0)
      ++points;
    else
      return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return std::strtod(kept.c_str(), nullptr);
}

Result<void> index_period_close_file(utils::Database& db, const fs::path& file) {
  const std::string path = text::path_text(file);
  LV_ASSIGN_OR_RETURN(const std::string note, read_text_file(file),
                      fmt::format("read period-close file {}", path));
  LV_ASSIGN_OR_RETURN(const utils::FrontmatterSplit split, utils::split_frontmatter(note), "");
  LV_ASSIGN_OR_RETURN(const FrontMap fm, read_front_map(split.frontmatter),
                      fmt::format("parse frontmatter {}", path));
  const std::string books = books_from_path(file);
  auto text = [&](std::string_view key) { return front_matter_text(fm, key); };

  if (text("kind") == std::optional<std::string>("period_close_run")) {
    const std::string period = text("period").value_or(period_from_folder(file));
    if (period.empty()) return {};
    return run_bound(
        db,
        "INSERT OR REPLACE INTO period_close_runs (books, period, phase, steps, current_activity, "
        "status, accountant, started_at, updated_at, file_path, closed_via, interruptions) VALUES "
        "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
        [&](RowBinder& bind) {
          bind(std::string_view(books))(std::string_view(period))(text("phase"))(text("steps"))(
              text("current_activity"))(text("status"))(text("accountant"))(text("started_at"))(
              text("updated_at"))(std::string_view(path))(text("closed_via"))(text("interruptions"));
        });
  }

  const std::optional<std::string> line_key = text("line_key");
  if (!line_key || line_key->empty()) return {};
  return run_bound(db,
                   "INSERT OR REPLACE INTO period_close_materials (line_key, books, period, kind, "
                   "sort_order, date, vendor, "
                   "amount, currency, category, receipt_path, staged_as, confidence, status, question_slug, "
                   "label, source, "
                   "detail, why, photo_uuid, instrument, allocation, updated_at, file_path) VALUES "
                   "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24)",
                   [&](RowBinder& bind) {
                     bind(std::string_view(*line_key))(std::string_view(books))(text("period"))(text("kind"))(
                         sort_order_of(fm))(text("date"))(text("vendor"))(amount_of(fm))(text("currency"))(
                         text("category"))(text("receipt_path"))(text("staged_as"))(text("confidence"))(
                         text("status"))(text("question_slug"))(text("label"))(text("source"))(
                         text("detail"))(text("why"))(text("photo_uuid"))(text("instrument"))(
                         text("allocation"))(text("updated_at"))(std::string_view(path));
                   });
}

Result<void> reindex_period_close_file(RegistryIndex& index, const fs::path& file) {
  auto connection = index.lock();
  return index_period_close_file(connection.db(), file);
}

Result<void> delete_period_close_file(RegistryIndex& index, const fs::path& file) {
  const std::string path = text::path_text(file);
  auto connection = index.lock();
  for (std::string_view sql : {"DELETE FROM period_close_runs WHERE file_path = ?1",
                               "DELETE FROM period_close_materials WHERE file_path = ?1"}) {
    LV_RETURN_IF_ERROR(
        run_bound(connection.db(), sql, [&](RowBinder& bind) { bind(std::string_view(path)); }), "");
  }
  return {};
}

void index_period_close_notes(utils::Database& db, const fs::path& registry_folder) {
  (void)db.exec("DELETE FROM period_close_runs");
  (void)db.exec("DELETE FROM period_close_materials");
  const fs::path parent = registry_folder.parent_path();
  if (parent.empty() || parent == registry_folder) return;
  const fs::path bookkeeping = parent / "Notes" / "bookkeeping";
  std::error_code ec;
  if (!fs::is_directory(bookkeeping, ec)) return;

  // A period note linked in from outside the vault is not the vault's.
  const VaultBounds bounds = VaultBounds::of_registry(registry_folder);
  std::uint64_t count = 0;
  auto index_note = [&](const fs::path& note) {
    if (index_period_close_file(db, note)) ++count;
  };
  // Entries are visited as the folder lists them; an entry or listing that fails is
  // passed over, since one unreadable period must not hide the others.
  auto for_each_entry = [](const fs::path& folder,
                           const std::function<void(const fs::directory_entry&)>& visit) {
    std::error_code list_error;
    fs::directory_iterator it(folder, list_error);
    if (list_error) return;
    for (; it != fs::directory_iterator(); it.increment(list_error)) {
      if (list_error) return;
      visit(*it);
    }
  };
  for_each_entry(bookkeeping, [&](const fs::directory_entry& period) {
    std::error_code entry_error;
    if (!period.is_directory(entry_error)) return;
    const fs::path run = period.path() / "run.md";
    if (fs::is_regular_file(run, entry_error) && bounds.contains(fs::canonical(run, entry_error)) && !entry_error)
      index_note(run);
    const fs::path items = period.path() / "items";
    if (!fs::is_directory(items, entry_error)) return;
    for_each_entry(items, [&](const fs::directory_entry& item) {
      if (is_note_file_name(item.path().filename().native()) && bounds.admits(item)) index_note(item.path());
    });
  });
  if (count > 0) LV_INFO(logger(), "Indexed {} period-close files during rebuild", count);
}

}  // namespace lumvale::services
