#include "core-lib/services/registry_entities.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_lookups.h"
#include "core-lib/services/vault_discovery.h"
#include "core-lib/utils/asset_note.h"
#include "core-lib/utils/frontmatter.h"
#include "core/log.h"
#include "core/text/unicode.h"
#include "core/yaml/event_reader.h"
#include "core/yaml/scalar.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_entities");
  return l;
}

constexpr std::string_view kUpsertSql =
    "INSERT OR REPLACE INTO entities (file_path, entity_type, name, slug, date_start, date_end, confidence, "
    "related_people, asset_count, file_mtime, indexed_at, status, is_me, best_photo_uuid, identity_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, datetime('now'), ?11, ?12, ?13, ?14)";
constexpr std::string_view kDeleteSql = "DELETE FROM entities WHERE file_path = ?1";
constexpr std::string_view kQuestionPathsSql = "SELECT file_path FROM entities WHERE entity_type = 'question'";

// The kind folders of an identity folder, in the order the rebuild walks them.
constexpr std::string_view kKindFolders[] = {"people", "places",     "sources",   "eras",  "groups",
                                             "narratives", "questions", "devices", "events"};

// --- the top-level mapping of a front-matter block ---

struct YamlScalar {
  std::string text;
  bool plain = true;
};

// One top-level value, kept only as far as the row needs it: a scalar, or a sequence
// whose scalar items are kept (other items are none).
struct TopValue {
  enum class Kind { scalar, sequence, other };
  Kind kind = Kind::other;
  YamlScalar scalar;
  std::vector<std::optional<YamlScalar>> items;
};
using TopMap = std::map<std::string, TopValue, std::less<>>;

yaml::Scalar view_of(const YamlScalar& s) { return yaml::Scalar{s.text, s.plain, {}}; }

// A scalar that resolves as text: quoted, block or text-tagged, or plain and neither
// null, a boolean nor a number.
bool is_string(const YamlScalar& s) {
  if (!s.plain) return true;
  auto v = view_of(s);
  return !yaml::is_null(v) && !yaml::to_bool(v) && !yaml::to_integer(v) && !yaml::to_float(v);
}

Result<void> expect_document_end(yaml::EventReader& reader) {
  LV_ASSIGN_OR_RETURN(yaml::Event after, reader.next(), "");
  LV_ASSERT(after == yaml::Event::end, "a node is followed only by the end of its document");
  return {};
}

// Reads the whole document (so a syntax error anywhere fails it) and keeps the values
// of the top-level mapping's text keys. A key given twice is an error, as in any
// mapping read as a whole; a document that is not a mapping gives no keys.
Result<TopMap> read_top_level(std::string_view text) {
  yaml::EventReader reader(text);
  TopMap out;
  LV_ASSIGN_OR_RETURN(yaml::Event first, reader.next(), "");
  if (first == yaml::Event::end) return out;
  if (first != yaml::Event::mapping_start) {
    LV_RETURN_IF_ERROR(reader.skip(), "");
    LV_RETURN_IF_ERROR(expect_document_end(reader), "");
    return out;
  }
  std::set<std::pair<std::string, bool>> seen;
  for (;;) {
    LV_ASSIGN_OR_RETURN(yaml::Event key_event, reader.next(), "");
    if (key_event == yaml::Event::mapping_end) break;
    std::optional<std::string> key;
    if (key_event == yaml::Event::scalar) {
      auto s = reader.scalar();
      YamlScalar k{std::string(s.text), s.plain};
      bool text_key = is_string(k);
      if (!seen.emplace(k.text, text_key).second)
        return fail(yaml::EventReader::error_at("duplicate key " + yaml::debug_quoted(k.text), s.mark));
      if (text_key) key = std::move(k.text);
    } else {
      LV_RETURN_IF_ERROR(reader.skip(), "");
    }

    LV_ASSIGN_OR_RETURN(yaml::Event value_event, reader.next(), "");
    TopValue value;
    if (value_event == yaml::Event::scalar) {
      auto s = reader.scalar();
      value.kind = TopValue::Kind::scalar;
      value.scalar = YamlScalar{std::string(s.text), s.plain};
    } else if (value_event == yaml::Event::sequence_start) {
      value.kind = TopValue::Kind::sequence;
      for (;;) {
        LV_ASSIGN_OR_RETURN(yaml::Event item, reader.next(), "");
        if (item == yaml::Event::sequence_end) break;
        if (item == yaml::Event::scalar) {
          auto s = reader.scalar();
          value.items.emplace_back(YamlScalar{std::string(s.text), s.plain});
        } else {
          LV_RETURN_IF_ERROR(reader.skip(), "");
          value.items.emplace_back(std::nullopt);
        }
      }
    } else {
      // A mapping, or an alias (never expanded): no value a row can use.
      LV_RETURN_IF_ERROR(reader.skip(), "");
    }
    if (key) out.insert_or_assign(std::move(*key), std::move(value));
  }
  LV_RETURN_IF_ERROR(expect_document_end(reader), "");
  return out;
}

const YamlScalar* scalar_at(const TopMap& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end() || it->second.kind != TopValue::Kind::scalar) return nullptr;
  return &it->second.scalar;
}

std::optional<std::string> string_at(const TopMap& map, std::string_view key) {
  const YamlScalar* s = scalar_at(map, key);
  if (s == nullptr || !is_string(*s)) return std::nullopt;
  return s->text;
}

std::optional<bool> bool_at(const TopMap& map, std::string_view key) {
  const YamlScalar* s = scalar_at(map, key);
  if (s == nullptr) return std::nullopt;
  return yaml::to_bool(view_of(*s));
}

// The value when it is an integer from 0 to the largest signed 64-bit one.
std::optional<std::int64_t> non_negative_integer_at(const TopMap& map, std::string_view key) {
  const YamlScalar* s = scalar_at(map, key);
  if (s == nullptr) return std::nullopt;
  auto n = yaml::to_integer(view_of(*s));
  if (!n || !n->fits) return std::nullopt;
  if (n->magnitude == 0) return 0;
  if (n->negative || n->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(n->magnitude);
}

// The start and end keys of a type; the match is exact.
std::optional<std::pair<std::string_view, std::string_view>> date_keys(std::string_view type) {
  if (type == "era" || type == "event") return std::pair{"date_start", "date_end"};
  if (type == "person" || type == "device" || type == "group") return std::pair{"first_seen", "last_seen"};
  if (type == "place") return std::pair{"first_visit", "last_visit"};
  if (type == "source") return std::pair{"date_range_start", "date_range_end"};
  if (type == "question") return std::pair{"asked_at", "answered_at"};
  return std::nullopt;
}

// The string items of `members` joined with ","; none when it is absent or not a list.
std::optional<std::string> joined_members(const TopMap& map) {
  auto it = map.find("members");
  if (it == map.end() || it->second.kind != TopValue::Kind::sequence) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& item : it->second.items) {
    if (!item || !is_string(*item)) continue;
    if (!first) out += ',';
    out += item->text;
    first = false;
  }
  return out;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  LV_ASSIGN_OR_RETURN(utils::NoteText note, utils::read_note_text(path), "");
  if (!text::is_valid_utf8(note.text)) return fail("stream did not contain valid UTF-8");
  return std::move(note.text);
}

// A row from the note's file: its text, front matter and row fields, with file_path
// and file_mtime filled in. None when the note has no usable slug.
Result<std::optional<EntityRow>> row_from_note(const fs::path& note, MissingEntityType missing_type) {
  std::string shown = text::path_text(note);
  LV_ASSIGN_OR_RETURN(std::string content, read_utf8_file(note), "Failed to read entity file: " + shown);
  LV_ASSIGN_OR_RETURN(utils::FrontmatterSplit split, utils::split_frontmatter(content), "");
  LV_ASSIGN_OR_RETURN(std::optional<EntityRow> row, entity_row_from_frontmatter(split.frontmatter, missing_type),
                      "Failed to parse YAML frontmatter in " + shown);
  if (!row) return std::nullopt;
  row->file_path = std::move(shown);
  row->file_mtime = entity_file_mtime(note);
  return row;
}

// Path components, dropping the empty one a trailing separator gives and "." after
// the first, so "a/b/" and "a/./b" compare as "a/b".
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (c.empty() || (c == "." && !out.empty())) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<std::optional<EntityRow>> entity_row_from_frontmatter(std::string_view frontmatter,
                                                             MissingEntityType missing_type) {
  LV_ASSIGN_OR_RETURN(TopMap map, read_top_level(frontmatter), "");
  EntityRow row;
  row.entity_type = string_at(map, "entity_type")
                        .value_or(missing_type == MissingEntityType::unknown ? "unknown" : "");
  row.name = string_at(map, "name").value_or("");
  auto slug = string_at(map, "slug");
  if (!slug || slug->empty()) return std::nullopt;
  row.slug = std::move(*slug);
  row.confidence = string_at(map, "confidence");
  for (std::string_view key : {"photo_count", "asset_count", "visit_count"}) {
    if (auto n = non_negative_integer_at(map, key)) {
      row.asset_count = *n;
      break;
    }
  }
  if (auto keys = date_keys(row.entity_type)) {
    row.date_start = string_at(map, keys->first);
    row.date_end = string_at(map, keys->second);
  }
  if (row.entity_type == "question") {
    if (auto question = string_at(map, "question")) {
      std::string_view trimmed = text::trim_white_space(*question);
      if (!trimmed.empty()) row.name = std::string(trimmed);
    }
    row.status = string_at(map, "status").value_or("open");
  }
  if (row.entity_type == "group") row.related_people = joined_members(map);
  if (row.entity_type == "person") row.is_me = bool_at(map, "is_me").value_or(false);
  row.best_photo_uuid = string_at(map, "best_photo_uuid");
  return row;
}

std::optional<std::string> entity_identity_id(const fs::path& registry_folder, const fs::path& note) {
  auto base = components(registry_folder);
  auto full = components(note);
  if (full.size() <= base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i)
    if (base[i] != full[i]) return std::nullopt;
  std::string first = text::path_text(full[base.size()]);
  if (first.starts_with('.')) return std::nullopt;
  return first;
}

std::optional<std::int64_t> entity_file_mtime(const fs::path& file) {
  std::error_code ec;
  auto written = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  if (since_epoch < decltype(since_epoch)::zero()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

Result<void> write_entity_row(utils::Database& db, const EntityRow& row) {
  LV_ASSIGN_OR_RETURN(utils::Statement stmt, db.prepare(kUpsertSql), "");
  auto bind_optional = [&](int index, const std::optional<std::string>& value) {
    return value ? stmt.bind_text(index, *value) : stmt.bind_null(index);
  };
  LV_RETURN_IF_ERROR(stmt.bind_text(1, row.file_path), "");
  LV_RETURN_IF_ERROR(stmt.bind_text(2, row.entity_type), "");
  LV_RETURN_IF_ERROR(stmt.bind_text(3, row.name), "");
  LV_RETURN_IF_ERROR(stmt.bind_text(4, row.slug), "");
  LV_RETURN_IF_ERROR(bind_optional(5, row.date_start), "");
  LV_RETURN_IF_ERROR(bind_optional(6, row.date_end), "");
  LV_RETURN_IF_ERROR(bind_optional(7, row.confidence), "");
  LV_RETURN_IF_ERROR(bind_optional(8, row.related_people), "");
  LV_RETURN_IF_ERROR(stmt.bind_int64(9, row.asset_count), "");
  LV_RETURN_IF_ERROR(row.file_mtime ? stmt.bind_int64(10, *row.file_mtime) : stmt.bind_null(10), "");
  LV_RETURN_IF_ERROR(bind_optional(11, row.status), "");
  LV_RETURN_IF_ERROR(stmt.bind_int64(12, row.is_me ? 1 : 0), "");
  LV_RETURN_IF_ERROR(bind_optional(13, row.best_photo_uuid), "");
  LV_RETURN_IF_ERROR(bind_optional(14, row.identity_id), "");
  return stmt.run();
}

Result<void> upsert_entity_row(RegistryIndex& index, const fs::path& note) {
  LV_ASSIGN_OR_RETURN(std::optional<EntityRow> row, row_from_note(note, MissingEntityType::unknown), "");
  if (!row) return {};
  row->identity_id = entity_identity_id(index.registry_folder(), note);
  auto conn = index.lock();
  return write_entity_row(conn.db(), *row);
}

Result<void> delete_entity_row(RegistryIndex& index, const fs::path& note) {
  auto conn = index.lock();
  LV_ASSIGN_OR_RETURN(utils::Statement stmt, conn->prepare(kDeleteSql), "");
  LV_RETURN_IF_ERROR(stmt.bind_text(1, text::path_text(note)), "");
  return stmt.run();
}

Result<std::uint64_t> prune_orphaned_question_entities(RegistryIndex& index) {
  std::error_code ec;
  fs::directory_iterator listing(index.registry_folder(), ec);
  if (ec) {
    LV_WARN(logger(), "Skipping orphaned-question prune: registry not listable at {}",
            text::path_text(index.registry_folder()));
    return 0;
  }

  auto conn = index.lock();
  std::vector<std::string> paths;
  {
    LV_ASSIGN_OR_RETURN(utils::Statement query, conn->prepare(kQuestionPathsSql), "");
    LV_RETURN_IF_ERROR(for_each_registry_row(query, RowPolicy::skip,
                                             [&](const utils::Statement& stmt) -> Result<void> {
                                               LV_ASSIGN_OR_RETURN(std::string path, read_text_column(stmt, 0), "");
                                               paths.push_back(std::move(path));
                                               return {};
                                             }),
                       "");
  }

  std::uint64_t deleted = 0;
  for (const std::string& path_text : paths) {
    fs::path path(path_text);
    std::error_code status_ec;
    auto status = fs::status(path, status_ec);
    if (!status_ec && fs::exists(status)) continue;
    std::error_code parent_ec;
    if (!fs::is_directory(path.parent_path(), parent_ec)) continue;

    LV_ASSIGN_OR_RETURN(utils::Statement del, conn->prepare(kDeleteSql), "");
    LV_RETURN_IF_ERROR(del.bind_text(1, path_text), "");
    LV_RETURN_IF_ERROR(del.run(), "");
    LV_INFO(logger(), "Pruned orphaned question entity: {}", path_text);
    ++deleted;
  }
  return deleted;
}

std::uint64_t index_entity_notes(utils::Database& db, const fs::path& registry_folder) {
  std::error_code ec;
  fs::directory_iterator identities(registry_folder, ec);
  if (ec) return 0;

  // An entity note linked in from outside the vault is not the vault's.
  const VaultBounds bounds = VaultBounds::of_registry(registry_folder);
  std::uint64_t count = 0;
  for (auto it = identities; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    std::string identity = text::path_text(it->path().filename());
    if (identity.starts_with('.') || identity == "_unmapped") continue;

    for (std::string_view kind : kKindFolders) {
      fs::path kind_folder = it->path() / kind;
      std::error_code kind_ec;
      if (!fs::is_directory(kind_folder, kind_ec)) continue;
      fs::directory_iterator notes(kind_folder, kind_ec);
      if (kind_ec) continue;
      for (auto note = notes; note != fs::directory_iterator(); note.increment(kind_ec)) {
        if (kind_ec) break;
        const fs::path& path = note->path();
        if (path.extension() != ".md" || !bounds.admits(*note)) continue;
        auto row = row_from_note(path, MissingEntityType::empty);
        if (!row || !*row) continue;
        (*row)->identity_id = identity;
        // A failing statement costs this note its row until the next write; the rebuild
        // itself must not fail for it, and it still counts as indexed.
        (void)write_entity_row(db, **row);
        ++count;
      }
    }
  }
  if (count > 0) LV_INFO(logger(), "Indexed {} entity files during rebuild", count);
  return count;
}

}  // namespace lumvale::services
