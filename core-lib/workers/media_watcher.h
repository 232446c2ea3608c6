// The media watcher: the background worker that finds new photos, videos and audio
// recordings and files each as a pending asset note. It looks directly inside the
// intake folder `Media` of the main folder (one level, not below) and through the
// configured media folders (recursively, hidden folders and library packages left
// out). Each new file gets a note whose statuses say `pending`, its registry row when
// the index is open, and the app event "media-detected"; audio and video also wake the
// transcription side, whose scanner then finds the note in the index.
//
// A link in `Media` is taken only when the file it leads to (every link followed)
// lies in `Media`, a configured media folder or the recordings folder; links inside
// the configured folders are never followed.
//
// A file is taken only once it has settled: its size and modification time must be
// the same at two looks and at least `settle` old, so a recording still being copied
// or recorded is left for a later pass (which comes after `settle`, not a minute on).
// A note is never filed twice for one file: files handled are remembered, files filed
// before a restart are found through the index or through the note already on disk.
//
// Threads: one std::jthread runs the loop; passes never overlap. The known set is
// taken before the registry, never the reverse, and no lock is held across a file
// write or an event.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace lumvale::services {
class RegistryIndex;
}
namespace lumvale::daemon {
class EventEmitter;
class WakeSignal;
}  // namespace lumvale::daemon

namespace lumvale::workers {

enum class MediaKind : std::uint8_t { audio, image, video };

// "audio", "image", "video".
std::string_view media_kind_word(MediaKind kind);

// By the extension (without its dot), lower-cased: m4a qta wav mp3 ogg webm are
// audio; jpg jpeg png gif bmp heic webp tiff images; mp4 mov avi mkv video.
std::optional<MediaKind> media_kind_for_extension(std::string_view extension);

// A photo library's package folder (".photoslibrary", ".lrlibrary", ... at the end,
// ASCII letters compared without case): never entered.
bool is_library_package_name(std::string_view name);

// The moving half of a live photo: a .mov beside a still photo of the same stem
// (HEIC, heic, JPG, jpg, JPEG, jpeg).
bool is_live_photo_video(const std::filesystem::path& path);

// The folders the watcher walks besides `Media`: the configured list when there is
// one (an empty list stays empty), else this platform's defaults; sorted, no repeats.
std::vector<std::filesystem::path> effective_media_folders(const std::optional<std::vector<std::string>>& configured);

// --- the pending note of one new file ---

struct PendingMediaNote {
  std::filesystem::path note_path;
  bool created = false;  // false: a note already stood at that path; nothing written
};

// Files `source` as <registry folder>/<identity folder>/media/YYYY/MM/DD/<stem>.md
// (the UTC date of its capture time) with `pending` statuses for its kind. Errors:
// "Invalid media filename", "Could not determine timestamp for media file: <path>",
// or the write's own. Nothing is written on an error.
Result<PendingMediaNote> create_pending_media_note(const std::filesystem::path& source, MediaKind kind,
                                                   const std::filesystem::path& registry_folder,
                                                   std::string_view identity_folder,
                                                   const std::optional<std::string>& identity_id);

// --- the worker ---

// The process-wide rescan signal (made on first use, the same for every caller).
// POST /photos/rescan notifies it; a notification while a pass runs leaves one
// pending wake-up, so several give one extra pass.
std::shared_ptr<daemon::WakeSignal> media_rescan_signal();

// Asks the running watcher for a pass now (notifies media_rescan_signal()).
void request_media_rescan();

struct MediaWatcherContext {
  // The base folder of all asset notes (the folder printed at start-up as "Registry: ").
  std::filesystem::path registry_folder;
  std::shared_ptr<daemon::EventEmitter> emitter;
  // The open index, or null while it is not open; asked afresh for every file.
  std::function<std::shared_ptr<services::RegistryIndex>()> registry;
  // Woken once per new audio or video note (may be null).
  std::shared_ptr<daemon::WakeSignal> processing_wakeup;
};

struct MediaWatcherOptions {
  std::chrono::milliseconds period{60'000};
  // How long a file must keep its size and time before it is taken.
  std::chrono::milliseconds settle{2'000};
  // The rescan signal to wait on; null: media_rescan_signal().
  std::shared_ptr<daemon::WakeSignal> rescan;
};

// What one pass did.
struct MediaPassSummary {
  std::int32_t created = 0;
  std::int32_t skipped = 0;
  std::int32_t failed = 0;
  std::int32_t unsettled = 0;  // candidates left for a later look
};

class MediaWatcher {
 public:
  MediaWatcher(MediaWatcherContext context, MediaWatcherOptions options = {});

  // The start-up steps: loads the configuration, makes the Media folder when missing,
  // and reads the active identity and its folder. False when the worker has to end
  // (no configuration, or no active identity: logged once).
  bool start();

  // One pass over the folders (start() must have returned true). Passes must not run
  // on two threads at once.
  MediaPassSummary run_pass();

  // The loop: a pass at once, then one per period tick or rescan signal, and sooner
  // while a file is settling. Returns when `stop` is requested.
  void run(std::stop_token stop);

  const std::filesystem::path& media_folder() const { return media_folder_; }

 private:
  struct Seen {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
  };
  struct Candidate {
    std::string key;
    std::filesystem::path source;
    MediaKind kind;
  };

  // Every entry to look at; `allowed` gets the folders a link found among them may
  // lead into (services::transcribable_recording_folders).
  std::vector<std::filesystem::path> gather_paths(std::vector<std::filesystem::path>& allowed) const;
  std::vector<Candidate> filter_candidates(const std::vector<std::filesystem::path>& paths,
                                           const std::vector<std::filesystem::path>& allowed,
                                           std::int32_t& unsettled);
  bool already_filed(const std::string& key);
  void file_candidate(const Candidate& candidate, MediaPassSummary& summary);

  MediaWatcherContext context_;
  MediaWatcherOptions options_;
  std::shared_ptr<daemon::WakeSignal> rescan_;
  std::filesystem::path media_folder_;
  std::string identity_folder_;
  std::optional<std::string> identity_id_;
  bool started_ = false;

  std::mutex known_mutex_;
  std::set<std::string, std::less<>> known_;
  std::map<std::string, Seen, std::less<>> settling_;  // last look at files not yet settled
  std::set<std::string, std::less<>> warned_links_;    // links passed over, each logged once
};

// The worker as the daemon runs it: start(), then run(stop). Returns when start-up
// ends the worker or `stop` is requested. Catches and logs anything thrown.
void run_media_watcher(MediaWatcherContext context, std::stop_token stop, MediaWatcherOptions options = {});

// run_media_watcher on a thread of its own; dropping the thread stops and joins it.
std::jthread start_media_watcher(MediaWatcherContext context, MediaWatcherOptions options = {});

}  // namespace lumvale::workers
