#include "core-lib/services/markdown_service.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core-lib/integrations/ffmpeg.h"
#include "core/log.h"
#include "core/text/time_text.h"
#include "core/text/unicode.h"
#include "platform/known_folders.h"
#include "platform/system_info.h"

namespace lumvale::services {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::markdown_service");
  return l;
}

constexpr std::string_view kLibraryRelativePath =
    "Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings/CloudRecordings.db";
constexpr const char* kLookupSql =
    "SELECT ZCUSTOMLABEL, ZENCRYPTEDTITLE FROM ZCLOUDRECORDING WHERE ZPATH = ?1";
// The library belongs to another program that may be writing it: wait a little for its
// write lock instead of failing the lookup at once.
constexpr int kBusyTimeoutMs = 5000;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

struct Row {
  std::optional<std::string> label;
  std::optional<std::string> title;
};

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// A column as optional text: SQL null is absent; a number or blob is not text.
Result<std::optional<std::string>> text_column(sqlite3_stmt* stmt, int index) {
  int type = sqlite3_column_type(stmt, index);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT)
    return fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index,
                            sqlite3_column_name(stmt, index)));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  std::string_view raw(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
  return std::optional<std::string>(text::lossy_utf8(raw));
}

// The first row for `key`: none when there is no row; an error when the statement
// can't be prepared or run.
Result<std::optional<Row>> query_row(sqlite3* db, std::string_view key) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kLookupSql, -1, &raw, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  Stmt stmt(raw);
  if (sqlite3_bind_text(stmt.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    return fail(sqlite3_errmsg(db));
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::optional<Row>();
  if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(db));
  Row row;
  LV_ASSIGN_OR_RETURN(row.label, text_column(stmt.get(), 0), "");
  LV_ASSIGN_OR_RETURN(row.title, text_column(stmt.get(), 1), "");
  return std::optional<Row>(std::move(row));
}

// The library names untitled recordings "Recording 12"; such a name says nothing.
bool is_automatic_title(std::string_view title) {
  constexpr std::string_view kPrefix = "Recording ";
  if (!title.starts_with(kPrefix) || title.size() == kPrefix.size()) return false;
  for (char c : title.substr(kPrefix.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The final component of the path as text; none when there is none (a root, a path
// ending in "." or "..") or it is not valid UTF-8. A trailing separator doesn't hide the name.
std::optional<std::string> final_component(const fs::path& path) {
  std::string native = path.native();
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  fs::path name = fs::path(native).filename();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  if (!text::is_valid_utf8(name.native())) return std::nullopt;
  return name.native();
}

}  // namespace

std::optional<fs::path> voice_memos_library_path() {
  auto home = platform::profile_folder();
  if (!home) return std::nullopt;
  return *home / fs::path(kLibraryRelativePath);
}

std::optional<VoiceMemoLibraryEntry> lookup_voice_memo_entry(std::string_view key) {
  auto db_path = voice_memos_library_path();
  if (!db_path) return std::nullopt;
  std::string shown = text::path_text(*db_path);

  struct stat st {};
  if (::stat(db_path->c_str(), &st) != 0) {
    LV_DEBUG(logger(), "Voice Memos database not found at {}", shown);
    return std::nullopt;
  }

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(db_path->c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    LV_DEBUG(logger(), "Voice Memos DB open failed ({}): {}", shown,
             db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
    return std::nullopt;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  auto row = query_row(db.get(), key);
  if (!row) {
    LV_DEBUG(logger(), "Voice Memos DB query failed for {}: {}", key, row.error().display());
    return std::nullopt;
  }
  if (!*row) {
    LV_DEBUG(logger(), "No CloudRecordings row for: {}", key);
    return std::nullopt;
  }

  VoiceMemoLibraryEntry entry;
  if (const auto& label = (*row)->label; label && !label->empty()) {
    if (text::parse_rfc3339(*label))
      entry.captured_at = *label;
    else
      LV_WARN(logger(), "Voice Memos DB returned non-RFC3339 timestamp for {}: {}", key, *label);
  }
  if (const auto& title = (*row)->title) {
    std::string_view trimmed = text::trim_white_space(*title);
    if (!trimmed.empty() && !is_automatic_title(trimmed)) entry.title = std::string(trimmed);
  }
  return entry;
}

std::optional<VoiceMemoFileNameTime> parse_voice_memo_file_name_time(std::string_view name) {
  if (name.size() <= 16 || name[8] != ' ') return std::nullopt;
  auto dash = name.find('-');
  if (dash == std::string_view::npos || dash < 15) return std::nullopt;
  if (!is_ascii_digits(name.substr(0, 8)) || !is_ascii_digits(name.substr(9, 6))) return std::nullopt;
  if (dash + 1 >= name.size()) return std::nullopt;
  std::string built =
      fmt::format("{}-{}-{}T{}:{}:{}Z", name.substr(0, 4), name.substr(4, 2), name.substr(6, 2),
                  name.substr(9, 2), name.substr(11, 2), name.substr(13, 2));
  if (!text::parse_rfc3339(built)) return std::nullopt;
  return VoiceMemoFileNameTime{std::move(built), std::string(name.substr(dash + 1))};
}

std::optional<std::string> file_birth_time(const fs::path& path) {
  auto born = platform::file_birth_time(path);
  if (!born) return std::nullopt;
  return text::rfc3339_utc(*born, text::UtcOffset::plus_zero);
}

Result<std::string> voice_memo_captured_at(std::string_view key, const fs::path& audio_path) {
  if (auto entry = lookup_voice_memo_entry(key); entry && entry->captured_at) {
    LV_DEBUG(logger(), "captured_at from VoiceMemos DB: {} → {}", key, *entry->captured_at);
    return std::move(*entry->captured_at);
  }

  std::string shown = text::path_text(audio_path);
  if (auto probed = integrations::probe_creation_time(audio_path)) {
    LV_DEBUG(logger(), "captured_at from ffmpeg probe ({}): {}", shown, *probed);
    return std::move(*probed);
  }

  std::string name = final_component(audio_path).value_or(std::string(key));
  if (auto parsed = parse_voice_memo_file_name_time(name)) {
    LV_WARN(
        logger(),
        "captured_at from filename parse ({}): {} (DB + ffmpeg both failed — may drift across machines at "
        "year boundaries)",
        name, parsed->captured_at);
    return std::move(parsed->captured_at);
  }

  if (auto born = file_birth_time(audio_path)) {
    LV_WARN(logger(),
            "captured_at from file birth time (machine-dependent): {} → {} (sync may have stamped this with "
            "import "
            "date)",
            shown, *born);
    return std::move(*born);
  }

  return fail(fmt::format("Could not determine captured_at for voice memo: {} (every fallback failed)", key));
}

}  // namespace lumvale::services
