#include "core-lib/workers/media_watcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <utility>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/event_bus.h"
#include "core-lib/integrations/ffmpeg.h"
#include "core-lib/services/config_service.h"
#include "core-lib/services/markdown_service.h"
#include "core-lib/services/media_paths.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_queues.h"
#include "core-lib/services/registry_refresh.h"
#include "core-lib/services/registry_writes.h"
#include "core-lib/utils/atomic_write.h"
#include "core-lib/utils/paths.h"
#include "core/log.h"
#include "core/models/asset/asset_markdown.h"
#include "core/text/time_text.h"
#include "core/text/unicode.h"

namespace lumvale::workers {

namespace fs = std::filesystem;

namespace detail {
// media_watcher_json.cpp
void emit_media_detected(daemon::EventEmitter& emitter, std::string_view filename, std::string_view media_kind,
                         std::string_view asset_path);
}  // namespace detail

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::workers::media_watcher");
  return l;
}

spdlog::logger& note_logger() {
  static spdlog::logger& l = log::get("lumvale::services::markdown_service");
  return l;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The file's modification time as RFC 3339 UTC text; the last resort for a capture
// time where the file system records no birth time.
std::optional<std::string> modification_time_text(const fs::path& path) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return text::rfc3339_utc(std::chrono::file_clock::to_sys(mtime), text::UtcOffset::plus_zero);
}

std::optional<std::string> capture_time(const fs::path& source, MediaKind kind) {
  // Photos would ask their EXIF data first; this build reads no EXIF, so a photo goes
  // on to the container's time like a recording.
  (void)kind;
  if (auto t = integrations::probe_creation_time(source)) return t;
  if (auto t = services::file_birth_time(source)) return t;
  // Where the file system keeps no birth time the file would otherwise never be
  // filed; its modification time is the nearest fact there is.
  return modification_time_text(source);
}

// Walks `root` depth first without following links, pruning hidden folders and
// library packages with everything below them; hands on every entry that is neither a
// folder nor a link. Unreadable folders and entries are passed over.
void walk_media_folder(const fs::path& root, std::vector<fs::path>& out) {
  auto pruned = [](const fs::path& p) {
    const std::string name = p.filename().string();
    return name.starts_with('.') || is_library_package_name(name);
  };
  if (pruned(root)) return;
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    std::vector<fs::path> below;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      if (pruned(path)) continue;
      std::error_code type_ec;
      const fs::file_status status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(status))
        below.push_back(path);
      else if (!fs::is_symlink(status))
        out.push_back(path);
    }
    // Sub-folders in listing order.
    for (auto rit = below.rbegin(); rit != below.rend(); ++rit) folders.push_back(std::move(*rit));
  }
}

}  // namespace

std::string_view media_kind_word(MediaKind kind) {
  switch (kind) {
    case MediaKind::audio:
      return "audio";
    case MediaKind::image:
      return "image";
    case MediaKind::video:
      return "video";
  }
  return "image";
}

std::optional<MediaKind> media_kind_for_extension(std::string_view extension) {
  static constexpr std::string_view kImages[] = {"jpg", "jpeg", "png", "gif", "bmp", "heic", "webp", "tiff"};
  if (!text::is_valid_utf8(extension)) return std::nullopt;
  const std::string lower = text::to_lower_full(extension);
  // Recordings by the one table that also decides what may be deleted as one.
  if (auto recording = services::recording_kind_for_extension(lower))
    return *recording == services::RecordingKind::audio ? MediaKind::audio : MediaKind::video;
  if (std::ranges::find(kImages, lower) != std::end(kImages)) return MediaKind::image;
  return std::nullopt;
}

bool is_library_package_name(std::string_view name) {
  static constexpr std::string_view kSuffixes[] = {".photoslibrary", ".musiclibrary", ".lrlibrary",
                                                   ".lrdata",        ".aplibrary",    ".migratedphotolibrary"};
  const std::string lower = ascii_lower(name);
  return std::ranges::any_of(kSuffixes, [&](std::string_view s) { return lower.ends_with(s); });
}

bool is_live_photo_video(const fs::path& path) {
  const std::string ext = path.extension().string();
  const std::string stem = path.stem().string();
  if (ext.size() < 2 || stem.empty() || !text::is_valid_utf8(ext) || !text::is_valid_utf8(stem)) return false;
  if (ascii_lower(ext.substr(1)) != "mov") return false;
  static constexpr std::string_view kStills[] = {"HEIC", "heic", "JPG", "jpg", "JPEG", "jpeg"};
  return std::ranges::any_of(kStills, [&](std::string_view still) {
    return is_regular_file_at(path.parent_path() / (stem + "." + std::string(still)));
  });
}

std::vector<fs::path> effective_media_folders(const std::optional<std::vector<std::string>>& configured) {
  std::vector<fs::path> folders;
  // This platform has no default media folders of its own (the Pictures and Sound
  // recordings folders are a Windows notion): without a configured list only the
  // Media folder is looked at.
  if (configured)
    for (const auto& f : *configured) folders.emplace_back(f);
  std::ranges::sort(folders);
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

// ---------------------------------------------------------------- the pending note

Result<PendingMediaNote> create_pending_media_note(const fs::path& source, MediaKind kind,
                                                   const fs::path& registry_folder, std::string_view identity_folder,
                                                   const std::optional<std::string>& identity_id) {
  const std::string stem = source.stem().string();
  if (stem.empty() || !text::is_valid_utf8(stem)) return fail("Invalid media filename");

  const std::string source_text = text::path_text(source);
  const std::optional<std::string> captured = capture_time(source, kind);
  if (!captured) return fail(fmt::format("Could not determine timestamp for media file: {}", source_text));

  PendingMediaNote result;
  result.note_path = utils::dated_identity_media_path(registry_folder, identity_folder, *captured, stem);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(result.note_path, ec))) return result;

  asset::AssetFrontmatter fm;
  fm.status = asset::AssetStatus::pending;
  std::string_view body;
  switch (kind) {
    case MediaKind::audio:
      fm.visual_status = asset::VisualStatus::not_applicable;
      fm.audio_status = asset::AudioStatus::pending;
      fm.voice_source = asset::VoiceSource::media_folder;
      fm.media_type = "audio";
      body = "# Voice Memo\n\n*Pending transcription...*";
      break;
    case MediaKind::video:
      fm.visual_status = asset::VisualStatus::pending;
      fm.audio_status = asset::AudioStatus::pending;
      fm.voice_source = asset::VoiceSource::media_folder;
      fm.media_type = "video";
      body = "# Video\n\n*Pending processing...*";
      break;
    case MediaKind::image:
      fm.visual_status = asset::VisualStatus::pending;
      fm.audio_status = asset::AudioStatus::not_applicable;
      fm.media_type = "photo";
      body = "# Photo\n\n*Pending processing...*";
      break;
  }
  fm.source_file = source_text;
  fm.md_created_at = text::now_rfc3339();
  fm.captured_at = *captured;
  fm.identity = identity_id;
  fm.registry_source = "cloud";
  fm.registry_provider = "icloud";

  LV_ASSIGN_OR_RETURN(const std::string note_text, asset::render_asset_markdown(fm, body), "");
  LV_RETURN_IF_ERROR(utils::atomic_write(result.note_path, note_text), "");
  LV_INFO(note_logger(), "Created pending media asset: {} (kind: {})", text::path_text(result.note_path),
          media_kind_word(kind));
  result.created = true;
  return result;
}

// ---------------------------------------------------------------- the worker

std::shared_ptr<daemon::WakeSignal> media_rescan_signal() {
  static const std::shared_ptr<daemon::WakeSignal> signal = std::make_shared<daemon::WakeSignal>();
  return signal;
}

void request_media_rescan() { media_rescan_signal()->notify(); }

MediaWatcher::MediaWatcher(MediaWatcherContext context, MediaWatcherOptions options)
    : context_(std::move(context)), options_(std::move(options)) {
  rescan_ = options_.rescan ? options_.rescan : media_rescan_signal();
}

bool MediaWatcher::start() {
  LV_INFO(logger(), "Starting media watcher...");
  auto config = services::load_app_config();
  if (!config) return false;

  media_folder_ = fs::path(config->lumvale_path) / "Media";
  const std::string media_text = text::path_text(media_folder_);
  std::error_code ec;
  (void)fs::status(media_folder_, ec);
  if (ec) {
    LV_INFO(logger(), "Media folder does not exist: {}, creating it", media_text);
    std::error_code made;
    fs::create_directories(media_folder_, made);
    if (made) LV_WARN(logger(), "Failed to create Media folder: {}: {}", media_text, made.message());
  }
  LV_INFO(logger(), "Watching Media folder: {}", media_text);

  auto again = services::load_app_config();
  identity_id_ = again ? again->active_identity_id : std::nullopt;
  auto folder = utils::current_identity_folder();
  if (!folder) {
    LV_WARN(logger(), "Media watcher: No active identity configured, cannot create media assets");
    return false;
  }
  identity_folder_ = std::move(*folder);
  LV_INFO(logger(), "Media watcher: Entering main loop, will scan every {} seconds",
          std::chrono::duration_cast<std::chrono::seconds>(options_.period).count());
  started_ = true;
  return true;
}

std::vector<fs::path> MediaWatcher::gather_paths(std::vector<fs::path>& allowed) const {
  std::vector<fs::path> paths;
  allowed = {media_folder_};
  {
    std::error_code ec;
    fs::directory_iterator it(media_folder_, fs::directory_options::skip_permission_denied, ec);
    if (!ec)
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        paths.push_back(it->path());
      }
  }
  if (auto config = services::load_app_config()) {
    for (const auto& folder : effective_media_folders(config->media_folders)) walk_media_folder(folder, paths);
    allowed = services::transcribable_recording_folders(*config);
  }
  return paths;
}

std::vector<MediaWatcher::Candidate> MediaWatcher::filter_candidates(const std::vector<fs::path>& paths,
                                                                     const std::vector<fs::path>& allowed,
                                                                     std::int32_t& unsettled) {
  const auto now = fs::file_time_type::clock::now();
  std::vector<Candidate> out;
  std::set<std::string, std::less<>> looked_at;  // keys seen in this pass
  std::set<std::string, std::less<>> taken;      // keys that became candidates in this pass
  auto is_known = [&](const std::string& key) {
    std::lock_guard lock(known_mutex_);
    return known_.contains(key);
  };
  for (const fs::path& path : paths) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    // A link is taken only when the file it leads to lies in a folder recordings are
    // read from: one dropped into Media must not carry the daemon (and the speech
    // engine) to a file anywhere else.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
      if (auto within = services::resolve_within(path, allowed); !within) {
        if (warned_links_.insert(text::path_text(path)).second)
          LV_WARN(logger(), "Media watcher: passing over the link {}: {}", text::path_text(path),
                  within.error().display());
        continue;
      }
    }
    const std::string name = path.filename().string();
    if (!text::is_valid_utf8(name) || name.starts_with('.')) continue;
    const std::string ext = path.extension().string();
    if (ext.size() < 2) continue;
    const std::optional<MediaKind> kind = media_kind_for_extension(std::string_view(ext).substr(1));
    if (!kind) continue;
    if (*kind == MediaKind::video && is_live_photo_video(path)) continue;
    std::string key = text::path_text(path);
    if (is_known(key)) continue;

    // A file found a second time in one pass (a folder inside another) is decided as
    // it was the first time.
    if (taken.contains(key)) {
      out.push_back(Candidate{std::move(key), path, *kind});
      continue;
    }
    if (!looked_at.insert(key).second) continue;

    // Taken only once it has settled: the same size and time as at the last look, and
    // not changed for `settle`.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) continue;
    const auto mtime = fs::last_write_time(path, ec);
    if (ec) continue;
    auto seen = settling_.find(key);
    const bool same = seen != settling_.end() && seen->second.size == size && seen->second.mtime == mtime;
    if (!same || now - mtime < options_.settle) {
      settling_.insert_or_assign(key, Seen{size, mtime});
      ++unsettled;
      continue;
    }
    settling_.erase(seen);
    taken.insert(key);
    out.push_back(Candidate{std::move(key), path, *kind});
  }
  // Forget files that went away while settling.
  std::erase_if(settling_, [&](const auto& entry) { return !looked_at.contains(entry.first); });
  return out;
}

bool MediaWatcher::already_filed(const std::string& key) {
  const std::shared_ptr<services::RegistryIndex> index = context_.registry ? context_.registry() : nullptr;
  if (!index) return false;
  auto notes = services::registry_files_for_source(*index, key);
  if (!notes) return false;
  bool filed = false;
  for (const auto& note : *notes) {
    std::error_code ec;
    (void)fs::status(fs::path(note), ec);
    if (!ec) {
      filed = true;
      continue;
    }
    LV_INFO(logger(), "Media watcher: dropping an index row whose note is gone: {}", note);
    (void)services::delete_registry_item(*index, fs::path(note));
  }
  return filed;
}

void MediaWatcher::file_candidate(const Candidate& candidate, MediaPassSummary& summary) {
  if (already_filed(candidate.key)) {
    std::lock_guard lock(known_mutex_);
    known_.insert(candidate.key);
    ++summary.skipped;
    return;
  }
  auto note = create_pending_media_note(candidate.source, candidate.kind, context_.registry_folder, identity_folder_,
                                        identity_id_);
  if (!note) {
    LV_ERROR(logger(), "Failed to create pending media asset {}: {}", candidate.key, note.error().display());
    ++summary.failed;
    return;
  }
  {
    std::lock_guard lock(known_mutex_);
    known_.insert(candidate.key);
  }
  if (!note->created) {
    ++summary.skipped;
    return;
  }
  const std::string note_text = text::path_text(note->note_path);
  const std::shared_ptr<services::RegistryIndex> index = context_.registry ? context_.registry() : nullptr;
  const std::shared_ptr<daemon::EventEmitter> emitter = context_.emitter;
  services::refresh_registry_entry(
      index,
      [emitter](std::string_view name, const nlohmann::json& payload) {
        if (emitter) emitter->emit(name, payload);
      },
      note->note_path);
  if ((candidate.kind == MediaKind::audio || candidate.kind == MediaKind::video) && context_.processing_wakeup)
    context_.processing_wakeup->notify();
  if (emitter) detail::emit_media_detected(*emitter, candidate.key, media_kind_word(candidate.kind), note_text);
  ++summary.created;
}

MediaPassSummary MediaWatcher::run_pass() {
  LV_ASSERT(started_, "run_pass before a successful start");
  MediaPassSummary summary;
  std::vector<fs::path> allowed;
  const std::vector<fs::path> paths = gather_paths(allowed);
  const std::vector<Candidate> candidates = filter_candidates(paths, allowed, summary.unsettled);
  if (candidates.empty()) {
    LV_DEBUG(logger(), "Media watcher: No new media files found");
    return summary;
  }
  LV_INFO(logger(), "Media watcher: Found {} new media file(s) to process", candidates.size());
  for (const auto& candidate : candidates) file_candidate(candidate, summary);
  if (summary.created > 0 || summary.skipped > 0)
    LV_INFO(logger(), "Media watcher: created {} new, skipped {} existing, {} failed", summary.created,
            summary.skipped, summary.failed);
  return summary;
}

void MediaWatcher::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // The timer's first tick is due at once, so the pass at start is followed by another;
  // ticks missed during a long pass come one after another.
  auto next_tick = Clock::now();
  MediaPassSummary last = run_pass();
  while (!stop.stop_requested()) {
    const auto until_tick = next_tick - Clock::now();
    if (until_tick <= Clock::duration::zero()) {
      next_tick += options_.period;
      last = run_pass();
      continue;
    }
    // A file still settling is looked at again soon, not a period later.
    const bool recheck = last.unsettled > 0 && options_.settle < until_tick;
    const auto wait = recheck ? options_.settle
                              : std::chrono::ceil<std::chrono::milliseconds>(until_tick);
    if (rescan_->wait_for(wait, stop)) {
      LV_INFO(logger(), "Media watcher: scanning now (asked for)");
      last = run_pass();
      continue;
    }
    if (stop.stop_requested()) return;
    if (recheck && Clock::now() < next_tick) last = run_pass();
  }
}

void run_media_watcher(MediaWatcherContext context, std::stop_token stop, MediaWatcherOptions options) {
  try {
    MediaWatcher watcher(std::move(context), std::move(options));
    if (!watcher.start()) return;
    watcher.run(stop);
  } catch (const std::exception& e) {
    LV_ERROR(logger(), "Media watcher ended abnormally: {}", e.what());
  } catch (...) {
    LV_ERROR(logger(), "Media watcher ended abnormally");
  }
}

std::jthread start_media_watcher(MediaWatcherContext context, MediaWatcherOptions options) {
  return std::jthread([context = std::move(context), options = std::move(options)](std::stop_token stop) mutable {
    run_media_watcher(std::move(context), stop, std::move(options));
  });
}

}  // namespace lumvale::workers
