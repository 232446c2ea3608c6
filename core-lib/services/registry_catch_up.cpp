#include "core-lib/services/registry_catch_up.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core-lib/services/registry_index.h"
#include "core-lib/services/vault_discovery.h"
#include "core-lib/utils/log_limiter.h"
#include "core/log.h"
#include "core/text/unicode.h"
#include "platform/system_info.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::registry_catch_up");
  return l;
}

void report(const IndexProgress& progress, std::uint32_t percent, std::string_view message) {
  if (progress) progress(percent, message);
}

// The same rule the row builder uses for file_mtime, so an unchanged note compares equal.
std::int64_t modification_seconds(const fs::path& note) {
  std::error_code ec;
  const auto written = fs::last_write_time(note, ec);
  if (ec) return 0;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch())
          .count();
  return seconds < 0 ? 0 : seconds;
}

std::string utc_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm) || tm.tm_year + 1900 > 9999) return "unknown";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

using KnownFiles = std::unordered_map<std::string, std::int64_t>;

Result<KnownFiles> load_known_files(utils::Database& db) {
  KnownFiles known;
  std::int64_t newest = 0;
  // The WHERE matches idx_catch_up's, so only that index is read.
  LV_ASSIGN_OR_RETURN(auto query,
                      db.prepare("SELECT file_path, file_mtime FROM registry_items WHERE item_type != 'time_entry'"),
                      "");
  for (;;) {
    LV_ASSIGN_OR_RETURN(auto step, query.step(), "");
    if (step == utils::Statement::Step::done) break;
    const std::int64_t mtime = query.column_is_null(1) ? 0 : query.column_int64(1);
    newest = std::max(newest, mtime);
    if (query.column_is_null(0)) continue;  // unreadable: its note counts as new
    known.emplace(std::string(query.column_text(0)), mtime);
  }
  LV_DEBUG(logger(), "Incremental update: max indexed file_mtime = {} ({})", newest, utc_text(newest));
  return known;
}

std::vector<fs::path> changed_notes(const fs::path& registry_folder, const KnownFiles& known) {
  // The catch-up never drops rows, so folders it could not list need no sparing; what
  // it skipped is counted in the log of the next full build.
  const VaultBounds bounds = VaultBounds::of_registry(registry_folder);
  const RebuildNoteLists lists = collect_rebuild_note_lists(registry_folder, &bounds);
  std::vector<fs::path> notes = lists.photo_and_media_notes;
  notes.insert(notes.end(), lists.voice_notes.begin(), lists.voice_notes.end());
  if (!lists.report.skipped.empty())
    LV_DEBUG(logger(), "Incremental update: {} entries skipped", lists.report.skipped.size());
  // One metadata request per note is most of the cost of a quiet catch-up; they run on
  // the pool, and the changed notes keep their listing order.
  std::vector<char> is_changed(notes.size(), 0);
  tbb::parallel_for(std::size_t{0}, notes.size(), [&](std::size_t i) {
    auto it = known.find(text::path_text(notes[i]));
    is_changed[i] = it == known.end() || it->second != modification_seconds(notes[i]);
  });
  std::vector<fs::path> changed;
  for (std::size_t i = 0; i < notes.size(); ++i)
    if (is_changed[i]) changed.push_back(std::move(notes[i]));
  return changed;
}

// One note inside the open batch transaction; a failure rolls back only this note.
Result<void> write_in_savepoint(utils::Database& db, ItemRowWriter& writer, const RegistryItem& item) {
  LV_RETURN_IF_ERROR(db.exec("SAVEPOINT catch_up_note"), "");
  auto written = writer.write(item);
  if (!written) {
    (void)db.exec("ROLLBACK TO catch_up_note");
    (void)db.exec("RELEASE catch_up_note");
    return written;
  }
  return db.exec("RELEASE catch_up_note");
}

}  // namespace

Result<std::uint64_t> incremental_update(RegistryIndex& index, const IndexProgress& progress) {
  KnownFiles known;
  {
    auto connection = index.lock();
    LV_ASSIGN_OR_RETURN(known, load_known_files(connection.db()), "");
  }
  report(progress, 10, "Scanning for new files...");
  const std::vector<fs::path> changed = changed_notes(index.registry_folder(), known);
  LV_DEBUG(logger(), "Incremental update: found {} files new or changed since they were indexed", changed.size());
  if (changed.empty()) {
    report(progress, 100, "Index is up to date");
    return 0;
  }

  const std::size_t total = changed.size();
  report(progress, 30, fmt::format("Re-indexing {} changed files...", total));
  std::uint64_t reindexed = 0;
  std::uint64_t errors = 0;
  for (std::size_t start = 0; start < total; start += kCatchUpBatchSize) {
    const std::size_t end = std::min(total, start + kCatchUpBatchSize);
    // Each batch is parsed on the pool before the lock is taken: the lock is held for
    // the writes only, and readers get their turn between batches.
    std::vector<std::optional<Result<RegistryItem>>> items(end - start);
    tbb::parallel_for(start, end, [&](std::size_t i) { items[i - start] = registry_item_from_file(changed[i]); });

    auto connection = index.lock();
    utils::Database& db = connection.db();
    LV_ASSIGN_OR_RETURN(auto writer, ItemRowWriter::prepare(db, RegistryTable::registry_items), "");
    LV_ASSIGN_OR_RETURN(auto transaction, utils::Transaction::begin(db), "Failed to begin re-index batch");
    LV_RETURN_IF_ERROR(ensure_fts_rowid_link(db), "");
    for (std::size_t i = start; i < end; ++i) {
      const Result<RegistryItem>& item = *items[i - start];
      Result<void> written = item ? write_in_savepoint(db, writer, *item) : Result<void>(fail(item.error()));
      if (written) {
        ++reindexed;
      } else if (++errors <= 5) {
        LV_WARN(logger(), "Failed to re-index {}: {}", text::path_text(changed[i]), written.error().display());
      }
      const std::size_t n = i + 1;
      if (n % 100 == 0 || n == total)
        report(progress, static_cast<std::uint32_t>(n * 65 / total + 30),
               fmt::format("Re-indexing... ({}/{})", n, total));
    }
    LV_RETURN_IF_ERROR(transaction.commit(), "Failed to commit re-index batch");
  }
  {
    auto connection = index.lock();
    checkpoint_wal(connection.db());
  }
  report(progress, 100, fmt::format("Incremental update: {} files re-indexed", reindexed));
  LV_INFO(logger(), "Incremental update: re-indexed {} files ({} errors)", reindexed, errors);
  return reindexed;
}

Result<std::uint64_t> run_incremental_update(RegistryIndex& index, const IndexProgress& progress) {
  if (index.full_build_running().load()) {
    LV_INFO(logger(), "Full rebuild in progress, skipping incremental update");
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  LV_DEBUG(logger(), "Starting incremental registry index update");
  LV_ASSIGN_OR_RETURN(const std::uint64_t n, incremental_update(index, progress), "");
  // The pass maps every indexed path (tens of MB at 100,000 notes) and then frees it;
  // the minute loop runs it again and again, so it gives that memory back each time.
  platform::release_free_memory();

  // A minute loop that finds nothing would otherwise write the same line 1440 times a day.
  if (n > 0 || utils::once_per_ten_minutes("index.incremental",
                                           fmt::format("Incremental update complete: {} files re-indexed", n))) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    LV_INFO(logger(), "Incremental update complete: {} files re-indexed in {:.6f}s", n, elapsed.count());
  }
  return n;
}

}  // namespace lumvale::services
