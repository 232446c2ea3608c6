#include "core-lib/services/migrations/caption_unreachable_retry.h"

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core-lib/utils/asset_note.h"
#include "core-lib/utils/atomic_write.h"
#include "core-lib/utils/frontmatter.h"
#include "core-lib/utils/sqlite.h"
#include "core/models/asset/asset_markdown.h"
#include "core/models/asset/note_lock.h"

namespace lumvale::services {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> processing_caption_paths(utils::Database& db, Result<void>& status) {
  std::vector<std::string> paths;
  auto stmt = db.prepare("SELECT file_path FROM registry_items WHERE visual_status = 'processing'");
  if (!stmt) {
    status = std::unexpected(std::move(stmt.error()));
    return paths;
  }
  while (true) {
    auto step = stmt->step();
    if (!step || *step != utils::Statement::Step::row) break;  // rows that cannot be read are left out
    if (!stmt->column_is_null(0)) paths.emplace_back(stmt->column_text(0));
  }
  return paths;
}

// The whole rewrite of one note, or false when any step fails (the note is then left
// as it was).
bool requeue_note(const fs::path& note) {
  auto read = utils::read_note_text(note);
  if (!read) return false;
  const std::string& text = read->text;
  auto record = utils::read_asset_note(text);
  if (!record) return false;
  if (record->lock && !asset::lock_is_stale(*record)) return false;  // another process works on it
  record->lock.reset();
  record->status = asset::AssetStatus::pending;
  record->visual_status = asset::VisualStatus::pending;
  auto split = utils::split_frontmatter(text);
  if (!split) return false;
  auto rendered = asset::render_asset_markdown(*record, split->body);
  if (!rendered) return false;
  // Replaced whole through a temporary file beside the note, flushed before the rename.
  return utils::atomic_write(note, *rendered).has_value();
}

}  // namespace

Result<std::uint64_t> requeue_processing_captions(const fs::path& registry_db) {
  LV_ASSIGN_OR_RETURN(utils::Database db,
                      utils::Database::open(registry_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX), "");
  LV_RETURN_IF_ERROR(db.set_busy_timeout(std::chrono::milliseconds(5000)), "");
  Result<void> status;
  const std::vector<std::string> paths = processing_caption_paths(db, status);
  if (!status) return std::unexpected(std::move(status.error()));
  std::uint64_t count = 0;
  for (const auto& path : paths)
    if (requeue_note(path)) ++count;
  return count;
}

}  // namespace lumvale::services
