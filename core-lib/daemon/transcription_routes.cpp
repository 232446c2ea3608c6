#include "core-lib/daemon/transcription_routes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <system_error>
#include <utility>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/daemon/event_bus.h"
#include "core-lib/integrations/ffmpeg.h"
#include "core-lib/services/config_service.h"
#include "core-lib/services/media_paths.h"
#include "core-lib/services/registry_index.h"
#include "core-lib/services/registry_lookups.h"
#include "core-lib/services/registry_queues.h"
#include "core-lib/services/registry_writes.h"
#include "core-lib/services/transcription_workflow.h"
#include "core-lib/utils/frontmatter.h"
#include "core-lib/utils/paths.h"
#include "core-lib/workers/gpu_scheduler.h"
#include "core-lib/workers/gpu_scheduler_loop.h"
#include "core-lib/workers/transcription_helpers.h"
#include "core/log.h"
#include "core/models/config/derived_values.h"
#include "core/text/time_text.h"
#include "core/text/unicode.h"

namespace lumvale::daemon {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::daemon::server");
  return l;
}

spdlog::logger& workflow_logger() {
  static spdlog::logger& l = log::get("lumvale::services::transcription_workflow");
  return l;
}

constexpr std::string_view kDefaultWhisperModel = "large-v3-turbo";

std::string text_of(const fs::path& path) { return text::path_text(path); }

// The whole file as bytes.
Result<std::string> read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::from_errno(errno, "open"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(Error::from_errno(errno, "read"));
  return text;
}

// The open index, or null while the registry step has not opened it.
std::shared_ptr<services::RegistryIndex> open_index(DaemonState& state) { return state.registry.get(); }

// Wakes the whisper scanner, so a new note is queued without waiting for its next pass.
void wake_transcription_side(DaemonState& state) { state.processing_wakeup->notify(); }

// Queues the transcription of `note` ahead of everything else, when a scheduler runs.
void enqueue_immediate_transcription(DaemonState& state, const fs::path& note, std::optional<std::int64_t> captured_at,
                                     const std::string& model) {
  const std::shared_ptr<workers::GpuSchedulerHandle> scheduler = state.gpu_scheduler.get();
  if (!scheduler || scheduler->is_queued(note)) return;
  // Labelled as the scanner labels its jobs, so same-model runs hold across both.
  scheduler->enqueue_immediate(captured_at, workers::whisper_model_label(model), note, workers::WorkType::whisper);
}

std::string configured_whisper_model() {
  auto config = services::load_app_config();
  if (!config || config->whisper_model.empty()) return std::string(kDefaultWhisperModel);
  return config->whisper_model;
}

std::int64_t unix_seconds_of(asset::UtcTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// --- the transcription list ---

// Seconds since 1970 as stored (a real or an integer), cut toward zero; none outside
// the years 0 to 9999, which RFC 3339 cannot write.
std::optional<std::chrono::sys_seconds> listed_time(double stored) {
  double whole = std::isnan(stored) ? 0.0 : std::trunc(stored);
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  constexpr double kMin = static_cast<double>(std::numeric_limits<std::int64_t>::min());
  const std::int64_t seconds = whole >= kMax   ? std::numeric_limits<std::int64_t>::max()
                               : whole <= kMin ? std::numeric_limits<std::int64_t>::min()
                                               : static_cast<std::int64_t>(whole);
  if (!text::utc_date_of_unix_seconds(seconds)) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

// --- accept ---

// The recording behind a note, from its `source_file` and `voice_source`. Only works
// the path out; the disk is not looked at.
Result<fs::path> locate_source_recording(const fs::path& note, const std::string& source_file,
                                         const asset::AssetFrontmatter& fm) {
  if (!fm.voice_source) {
    if (!note.has_parent_path()) return fail("Cannot determine source file path");
    return note.parent_path() / source_file;
  }
  switch (*fm.voice_source) {
    case asset::VoiceSource::apple_voice_memos:
      return fail("Voice memos only available on macOS");
    case asset::VoiceSource::documents_folder:
      return fail(fmt::format("{} is a pre-v0.6.0 voice file (voice_source: documents_folder); its source folder "
                              "no longer exists, so its audio cannot be located",
                              text_of(note)));
    default:
      return fs::path(source_file);
  }
}

// Whether `path` lies inside `folder` once both are resolved (a missing tail is
// resolved as far as it exists).
bool lies_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  const fs::path f = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec || f.empty()) return false;
  return services::lies_below(p, f);
}

// The folders whose notes accept may rewrite: the configured registry folder and the
// open index's.
std::vector<fs::path> note_roots(const std::optional<config::AppConfig>& config, services::RegistryIndex* index) {
  std::vector<fs::path> roots;
  if (config) roots.push_back(config::registry_folder(*config));
  if (index) roots.push_back(index->registry_folder());
  return roots;
}

// --- upload ---

// Adapter: tying a spoken setup answer to its question card belongs to the question
// cards module, which is not part of this build yet. The card path is checked the way
// the cards module checks it, and the link itself is reported as not made.
Result<void> link_answer_clip(const fs::path& card, const fs::path& /*note*/) {
  const fs::path parent = card.parent_path();
  const bool card_form = card.extension() == ".md" && parent.filename() == "questions" &&
                         parent.parent_path().parent_path().filename() == "Registry";
  if (!card_form) return fail(fmt::format("not a question card: {}", text_of(card)));
  return fail("answer clips cannot be linked to question cards in this build");
}

// The recording in a multipart form: the first part with a file name, else the part
// named "file". The part's file name is never used.
std::optional<std::string_view> form_recording(const std::vector<FormPart>& parts) {
  for (const auto& part : parts)
    if (part.filename) return part.data;
  for (const auto& part : parts)
    if (part.name == "file") return part.data;
  return std::nullopt;
}

// A request body received into a file in the daemon's private temporary folder and
// mapped for reading; the file goes with the object.
class ReceivedUpload {
 public:
  ReceivedUpload() = default;
  ReceivedUpload(const ReceivedUpload&) = delete;
  ReceivedUpload& operator=(const ReceivedUpload&) = delete;
  ~ReceivedUpload() {
    if (map_ != nullptr) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
  }

  // The file has no name while it is written: a daemon killed in the middle of an
  // upload leaves nothing behind in the temporary folder.
  Result<void> open() {
    LV_ASSIGN_OR_RETURN(const fs::path folder, utils::app_temp_folder(), "Failed to receive the recording");
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return {};
    // A file system without unnamed files: a named one, removed at once.
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      const fs::path path = folder / fmt::format("upload-{}-{:08x}{:08x}", ::getpid(), random(), random());
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::unlink(path.c_str());
        fd_ = fd;
        return {};
      }
      if (errno != EEXIST)
        return fail(Error::from_errno(errno).add_context("Failed to receive the recording"));
    }
    return fail("Failed to receive the recording: no free temporary file name");
  }

  int fd() const { return fd_; }

  // Maps the `size` bytes written.
  Result<void> map(std::uint64_t size) {
    if (size == 0) return {};
    void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) return fail(Error::from_errno(errno).add_context("Failed to receive the recording"));
    ::madvise(map, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
    map_ = map;
    size_ = static_cast<std::size_t>(size);
    return {};
  }

  std::string_view bytes() const {
    return map_ == nullptr ? std::string_view{} : std::string_view(static_cast<const char*>(map_), size_);
  }

 private:
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace


bool is_safe_recording_extension(std::string_view ext) {
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  if (ext.empty()) return false;
  if (ext.find_first_of("/\\:") != std::string_view::npos) return false;
  if (ext.find("..") != std::string_view::npos) return false;
  for (char c : ext)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// ---------------------------------------------------------------- GET /transcriptions

Result<std::vector<TranscriptionEntry>> list_transcriptions(services::RegistryIndex& index) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<TranscriptionEntry> entries;
  {
    auto connection = index.lock();
    LV_ASSIGN_OR_RETURN(
        auto statement,
        connection->prepare("SELECT file_path, captured_at, transcription, audio_status, status, voice_source, "
                            "source_file, transcript_only, transcription_error, transcription_accepted, "
                            "duration_secs, title FROM registry_items WHERE item_type = 'voice_memo' "
                            "ORDER BY captured_at DESC"),
        "Failed to list voice memos");
    LV_RETURN_IF_ERROR(
        services::for_each_registry_row(
            statement, services::RowPolicy::fail,
            [&](const utils::Statement& row) -> Result<void> {
              TranscriptionEntry e;
              LV_ASSIGN_OR_RETURN(e.file_path, services::read_text_column(row, 0), "");
              LV_ASSIGN_OR_RETURN(auto captured, services::read_optional_real_column(row, 1), "");
              if (captured) e.captured_at = listed_time(*captured);
              LV_ASSIGN_OR_RETURN(e.transcription, services::read_optional_text_column(row, 2), "");
              LV_ASSIGN_OR_RETURN(e.audio_status, services::read_optional_text_column(row, 3), "");
              LV_ASSIGN_OR_RETURN(auto status, services::read_optional_text_column(row, 4), "");
              e.status = status ? std::move(*status) : "pending";
              LV_ASSIGN_OR_RETURN(e.voice_source, services::read_optional_text_column(row, 5), "");
              LV_ASSIGN_OR_RETURN(e.source_file, services::read_optional_text_column(row, 6), "");
              LV_ASSIGN_OR_RETURN(e.transcript_only, services::read_optional_bool_column(row, 7), "");
              LV_ASSIGN_OR_RETURN(e.transcription_error, services::read_optional_text_column(row, 8), "");
              LV_ASSIGN_OR_RETURN(e.transcription_accepted, services::read_optional_bool_column(row, 9), "");
              LV_ASSIGN_OR_RETURN(e.duration_secs, services::read_optional_real_column(row, 10), "");
              LV_ASSIGN_OR_RETURN(e.title, services::read_optional_text_column(row, 11), "");
              entries.push_back(std::move(e));
              return {};
            }),
        "Failed to list voice memos");
  }
  LV_DEBUG(log::get("lumvale::services::registry_index"), "Registry index: listed {} voice memos in {}",
           entries.size(), text::duration_text(std::chrono::steady_clock::now() - start));
  return entries;
}

Reply transcriptions_list_route(RequestContext& ctx) {
  const std::shared_ptr<services::RegistryIndex> index = open_index(*ctx.state());
  if (!index) return Reply::json(200, transcription_list_not_ready_reply());
  auto entries = list_transcriptions(*index);
  if (!entries) return Reply::json(200, error_reply(entries.error().display()));
  return Reply::json(200, transcription_list_reply(*entries));
}

// ---------------------------------------------------------------- POST /transcriptions/accept

Result<void> accept_transcription(const fs::path& note, services::RegistryIndex* index) {
  const std::string note_text = text_of(note);
  if (!workers::path_exists(note)) return fail(fmt::format("Markdown file not found: {}", note_text));

  // The path came with the request: only notes of the library are rewritten, and only
  // recordings in the library's own folders are deleted.
  auto config = services::load_app_config();
  std::optional<config::AppConfig> loaded;
  if (config) loaded = std::move(*config);
  const auto roots = note_roots(loaded, index);
  if (note.extension() != ".md" ||
      std::ranges::none_of(roots, [&](const fs::path& root) { return lies_inside(note, root); }))
    return fail(fmt::format("Refusing to change {}: it is not a note in the library", note_text));

  auto read = read_file_text(note);
  if (!read) return fail(fmt::format("Failed to read {}", note_text));
  const std::string text = std::move(*read);
  auto parsed = utils::parse_asset_frontmatter(text);
  if (!parsed) return fail(fmt::format("Failed to parse frontmatter for {}", note_text));
  asset::AssetFrontmatter fm = std::move(*parsed);

  fm.transcription_accepted = true;
  if (fm.source_file) {
    LV_ASSIGN_OR_RETURN(const fs::path recording, locate_source_recording(note, *fm.source_file, fm), "");
    const std::string recording_text = text_of(recording);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(recording, ec))) {
      // Only the folders the daemon stores recordings in: not the registry (a note's
      // `source_file` could name another note there) and not the person's own media
      // folders, which the daemon reads but does not own.
      std::vector<fs::path> allowed;
      if (loaded) allowed = services::deletable_recording_folders(*loaded);
      auto deleted = services::delete_recording_within(recording, allowed);
      if (!deleted) return fail(std::move(deleted.error()));
      LV_INFO(workflow_logger(), "Deleted source audio: {}", recording_text);
    } else {
      LV_WARN(workflow_logger(), "Source audio not found at {}, marking as deleted anyway", recording_text);
    }
    fm.transcript_only = true;
  }
  LV_RETURN_IF_ERROR(services::update_transcript_frontmatter(note, text, fm), "");
  if (index) {
    if (auto updated = services::insert_registry_item(*index, note); !updated)
      LV_WARN(workflow_logger(), "transcription_workflow: index update failed for {}: {}", note_text,
              updated.error().display());
  }
  LV_INFO(workflow_logger(), "Accepted transcription for {}", note_text);
  return {};
}

Reply transcriptions_accept_route(RequestContext& ctx) {
  auto body = ctx.json_body<TranscriptionPathBody>(read_transcription_path_body);
  if (!body) return Reply::failure(body.error());
  DaemonState& state = *ctx.state();
  Result<void> accepted;
  {
    const std::shared_ptr<services::RegistryIndex> index = open_index(state);
    accepted = accept_transcription(fs::path(body->file_path), index.get());
  }
  if (!accepted) return Reply::json(200, error_reply(accepted.error().outer()));
  emit_file_path_event(*state.emitter, "transcription-accepted", body->file_path);
  emit_empty_event(*state.emitter, "registry-updated");
  return Reply::json(200, ok_reply());
}

// ---------------------------------------------------------------- POST /transcriptions/record

Reply transcriptions_record_route(RequestContext& ctx) {
  // The query first: a bad one is refused before the upload is received.
  auto query = ctx.query_record<RecordingQuery>(read_recording_query);
  if (!query) return Reply::failure(query.error());

  std::optional<std::string> boundary = multipart_boundary(ctx.header("Content-Type"));
  // The upload goes to a file of its own as it arrives, never whole into memory.
  ReceivedUpload upload;
  if (auto opened = upload.open(); !opened)
    return Reply::json(200, error_reply(opened.error().display()));
  auto received = ctx.body_to_file(upload.fd());
  if (!received) return Reply::failure(received.error());
  // A raw body is the recording itself and is never read into memory; only a form is
  // looked through (mapped) to find its file part.
  services::FileSlice audio{upload.fd(), 0, *received};
  if (boundary) {
    if (auto mapped = upload.map(*received); !mapped)
      return Reply::json(200, error_reply(mapped.error().display()));
    const std::string_view bytes = upload.bytes();
    auto parts = parse_multipart_form(bytes, *boundary);
    if (!parts) return Reply::failure(parts.error());
    const std::string_view part = form_recording(*parts).value_or(std::string_view{});
    audio.offset = part.empty() ? 0 : static_cast<std::uint64_t>(part.data() - bytes.data());
    audio.length = part.size();
  }
  if (audio.length == 0) return Reply::json(200, error_reply("Empty audio body"));
  if (!is_safe_recording_extension(query->ext))
    return Reply::json(200, error_reply(fmt::format("Invalid audio extension: {}", text::lossy_utf8(query->ext))));

  auto non_empty = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  std::optional<asset::UtcTime> started_at;
  if (query->captured_at)
    if (auto parsed = text::parse_rfc3339(*query->captured_at)) started_at = parsed->utc;

  DaemonState& state = *ctx.state();
  const asset::UtcTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  Result<fs::path> saved = fail("not saved");
  {
    services::AppRecordedMemo memo;
    memo.file = audio;
    memo.extension = query->ext;
    memo.started_at = started_at;
    memo.created_at = now;
    memo.language = non_empty(query->language);
    memo.source_clip = non_empty(query->clip);
    memo.index = open_index(state);
    memo.ephemeral = query->ephemeral;
    memo.wake = [&state] { wake_transcription_side(state); };
    const std::int64_t captured = unix_seconds_of(started_at.value_or(now));
    memo.send_request = [&state, captured](const std::string& model, const fs::path& note) {
      enqueue_immediate_transcription(state, note, captured, model.empty() ? configured_whisper_model() : model);
    };
    saved = services::save_app_recorded_voice_memo(memo);
  }
  if (!saved) return Reply::json(200, error_reply(saved.error().outer()));
  const std::string note_text = text_of(*saved);

  AnswersLinked linked;
  if (auto answers = non_empty(query->answers)) {
    if (auto link = link_answer_clip(fs::path(*answers), *saved); link) {
      linked.kind = AnswersLinked::Kind::linked;
    } else {
      LV_WARN(logger(), "Setup answer: not linked: {}", link.error().display());
      linked.kind = AnswersLinked::Kind::failed;
      linked.error = link.error().outer();
    }
  }
  emit_file_path_event(*state.emitter, "voice-memo-recorded", note_text);
  if (!query->ephemeral) {
    emit_empty_event(*state.emitter, "registry-updated");
    emit_empty_event(*state.emitter, "timeline-updated");
  }
  return Reply::json(200, recording_reply(note_text, linked));
}

// ---------------------------------------------------------------- POST /transcriptions/import-file

std::optional<std::string> find_existing_library_item(const fs::path& canonical_file, const fs::path& media_folder,
                                                      std::string_view content_hash, services::RegistryIndex* index) {
  std::error_code ec;
  const fs::path media = fs::canonical(media_folder, ec);
  if (!ec && lies_inside(canonical_file, media)) {
    if (index) {
      auto notes = services::registry_files_for_source(*index, text_of(canonical_file));
      if (notes && !notes->empty()) return notes->front();
    }
    return text_of(canonical_file);
  }
  if (index) {
    auto items = services::find_registry_item_by_hash(*index, content_hash);
    if (items) {
      for (const auto& item : *items)
        if (item.file_path) return *item.file_path;
    }
  }
  return std::nullopt;
}

namespace {

// The import up to the filed note; the caller raises the events.
struct Imported {
  std::string path;
  bool already = false;
  std::optional<std::int64_t> captured_at;
};

// An open file descriptor, closed when it goes.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The recording to take in, open for reading, and what is known of it.
struct ImportSource {
  OpenFile file;
  fs::path real;  // where the opened file lies
  struct stat status {};
  integrations::MediaStreams streams;
};

// Opens the file a request names, if it may be taken in: a path without NUL (the
// system would read a shorter one), a regular file (checked on the descriptor, so a
// link or a device put in its place is never read), none of the kernel's made-up
// files (/proc/self/environ is a "regular file" too), and content that ffprobe reads
// as sound or video. Nothing is written on the way.
Result<ImportSource> open_import_source(std::string_view source_path) {
  if (services::contains_nul(source_path))
    return fail(fmt::format("Invalid path: {} contains a NUL character", text::lossy_utf8(source_path)));
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(source_path)), ec);
  if (ec) return fail(fmt::format("Audio file not found: {}", text::lossy_utf8(source_path)));
  auto refuse_kernel_file = [](const fs::path& path) {
    return fail(fmt::format("Refusing to import {}: files under /proc, /sys and /dev are not recordings", text_of(path)));
  };
  if (services::is_kernel_file_path(canonical)) return refuse_kernel_file(canonical);

  ImportSource source;
  // O_NOFOLLOW: a link put in the file's place since it was resolved is not followed;
  // O_NONBLOCK: a FIFO found there does not hold the request until a writer comes.
  source.file = OpenFile(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const int fd = source.file.get();
  if (fd < 0) {
    if (errno == ELOOP) return fail(fmt::format("Not a regular file: {}", text_of(canonical)));
    return fail(fmt::format("Failed to open {}: {}", text_of(canonical), Error::from_errno(errno).display()));
  }
  if (::fstat(fd, &source.status) != 0)
    return fail(fmt::format("Failed to open {}: {}", text_of(canonical), Error::from_errno(errno).display()));
  if (!S_ISREG(source.status.st_mode)) return fail(fmt::format("Not a regular file: {}", text_of(canonical)));
  if (services::is_kernel_file(fd)) return refuse_kernel_file(canonical);
  source.real = services::opened_file_path(fd).value_or(canonical);

  // ffprobe reads the very file opened here, through this process's descriptor, not
  // whatever the path names by the time it runs.
  const fs::path through_descriptor = fmt::format("/proc/{}/fd/{}", ::getpid(), fd);
  auto streams = integrations::probe_media_streams(through_descriptor);
  if (!streams) {
    if (streams.error().message().starts_with("ffprobe cannot read it")) {
      LV_INFO(logger(), "Import of {} refused: {}", text_of(source.real), streams.error().display());
      return fail(fmt::format("Not an audio or video file: {}", text_of(source.real)));
    }
    return fail(fmt::format("Could not check {}: {}", text_of(source.real), streams.error().display()));
  }
  if (!integrations::is_recording(*streams))
    return fail(fmt::format("Not an audio or video file: {}", text_of(source.real)));
  source.streams = std::move(*streams);
  return source;
}

// Copies the open file into `to` (a new file, never an existing entry), flushed.
Result<void> copy_into_new_file(int from, const fs::path& to) {
  if (::lseek(from, 0, SEEK_SET) < 0) return fail(Error::from_errno(errno, "seek"));
  OpenFile out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return fail(Error::from_errno(errno, text_of(to)));
  std::vector<char> buffer(std::size_t{1} << 20);
  while (true) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(Error::from_errno(errno, "read"));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno, text_of(to)));
      }
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return fail(Error::from_errno(errno, text_of(to)));
  return {};
}

// The extension of the library's copy: the source's when it names a recording the
// system knows (so the copy is recognised, and may later be deleted, as one), else
// what the content is.
std::string import_extension(const fs::path& real, const integrations::MediaStreams& streams) {
  if (services::has_recording_extension(real)) {
    std::string extension = real.extension().string().substr(1);
    for (char& c : extension)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
  }
  return streams.video ? "mp4" : "m4a";
}

Result<Imported> import_steps(DaemonState& state, std::string_view source_path,
                              const std::optional<std::string>& language) {
  const std::shared_ptr<services::RegistryIndex> index = open_index(state);

  LV_ASSIGN_OR_RETURN(ImportSource source, open_import_source(source_path), "");
  const int fd = source.file.get();

  auto config = services::load_app_config();
  if (!config) return fail(std::move(config.error()).add_context("Failed to load config"));
  // Built as the media watcher builds it, so the note's `source_file` is the watcher's
  // key for the copy and the watcher recognises it as filed.
  const fs::path media_folder = fs::path(config->lumvale_path) / "Media";

  auto hash = workers::hash_descriptor_xxh3(fd, source.real);
  if (!hash)
    return fail(std::move(hash.error()).add_context(fmt::format("Failed to hash source file {}", text_of(source.real))));

  if (auto existing = find_existing_library_item(source.real, media_folder, *hash, index.get()))
    return Imported{*existing, true, std::nullopt};

  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(source.status.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(source.status.st_mtim.tv_nsec)));
  const asset::UtcTime captured = std::chrono::time_point_cast<std::chrono::nanoseconds>(mtime);

  std::error_code ec;
  fs::create_directories(media_folder, ec);
  if (ec)
    return fail(Error::from_code(ec, "create_directories")
                    .add_context(fmt::format("Failed to create Media folder {}", text_of(media_folder))));

  // The name is ours: a stamp and the content hash.
  const std::string extension = import_extension(source.real, source.streams);
  const std::string stem = "import-" + services::memo_time_stamp(captured) + "-" + hash->substr(0, 8);
  const fs::path copy = media_folder / (stem + "." + extension);
  // Copied under a hidden name first and renamed into place, so the media watcher
  // never sees a half-copied file (it passes over hidden names).
  const fs::path part = media_folder / ("." + stem + "." + extension + ".part");
  ::unlink(part.c_str());  // a leftover of an import that was cut off
  auto copied = copy_into_new_file(fd, part);
  if (copied) fs::rename(part, copy, ec);
  if (!copied || ec) {
    ::unlink(part.c_str());
    Error error = copied ? Error::from_code(ec, "rename") : std::move(copied.error());
    return fail(std::move(error).add_context(
        fmt::format("Failed to copy {} into {}", text_of(source.real), text_of(copy))));
  }
  LV_INFO(logger(), "Imported external audio: {} -> {}", text_of(source.real), text_of(copy));

  services::PendingVoiceAsset pending;
  pending.source_hash = *hash;
  pending.sound_file = copy;
  pending.note_name = stem;
  pending.language = language;
  if (const std::string name = source.real.filename().string(); text::is_valid_utf8(name))
    pending.original_filename = name;
  pending.index = index;
  pending.captured_at = captured;
  pending.created_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  pending.ephemeral = false;
  pending.voice_source = asset::VoiceSource::cli_imported;
  auto note = services::create_pending_voice_asset(pending);
  if (!note) {
    // The copy is ours; without its note it would only be filed again by the watcher.
    ::unlink(copy.c_str());
    return fail(std::move(note.error()));
  }
  return Imported{text_of(*note), false, unix_seconds_of(captured)};
}

}  // namespace

ImportOutcome import_audio_file(DaemonState& state, std::string_view source_path,
                                const std::optional<std::string>& language) {
  auto imported = import_steps(state, source_path, language);
  if (!imported) return ImportOutcome{400, error_reply(imported.error().outer())};
  if (imported->already) return ImportOutcome{200, import_reply(imported->path, "already_exists")};

  wake_transcription_side(state);
  enqueue_immediate_transcription(state, fs::path(imported->path), imported->captured_at, configured_whisper_model());
  emit_file_path_event(*state.emitter, "voice-memo-recorded", imported->path);
  emit_empty_event(*state.emitter, "registry-updated");
  emit_empty_event(*state.emitter, "timeline-updated");
  return ImportOutcome{200, import_reply(imported->path, "pending")};
}

Reply transcriptions_import_file_route(RequestContext& ctx) {
  auto body = ctx.json_body<ImportFileBody>(read_import_file_body);
  if (!body) return Reply::failure(body.error());
  ImportOutcome outcome = import_audio_file(*ctx.state(), body->path, body->language);
  return Reply::json(outcome.status, std::move(outcome.body));
}

}  // namespace lumvale::daemon
