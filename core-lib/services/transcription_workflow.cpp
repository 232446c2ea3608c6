#include "core-lib/services/transcription_workflow.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core-lib/services/config_service.h"
#include "core-lib/services/media_paths.h"
#include "core-lib/services/registry_writes.h"
#include "core-lib/utils/asset_note.h"
#include "core-lib/utils/atomic_write.h"
#include "core-lib/utils/frontmatter.h"
#include "core-lib/utils/paths.h"
#include "core/log.h"
#include "core/models/asset/asset_markdown.h"
#include "core/models/config/derived_values.h"
#include "core/text/time_text.h"
#include "core/text/unicode.h"

namespace lumvale::services {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::transcription_workflow");
  return l;
}

std::string time_text(asset::UtcTime t) {
  return text::rfc3339_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t),
                           text::UtcOffset::plus_zero);
}

// The pieces of an identity folder text, split at either separator, empty ones left out.
std::vector<std::string_view> folder_components(std::string_view folder) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= folder.size()) {
    std::size_t cut = folder.find_first_of("/\\", start);
    std::size_t end = cut == std::string_view::npos ? folder.size() : cut;
    if (end > start) out.push_back(folder.substr(start, end - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return out;
}

bool is_local_identity_folder(std::string_view folder) {
  return folder.find("/local/") != std::string_view::npos ||
         folder.find("\\local\\") != std::string_view::npos;
}

fs::path pending_note_path(const fs::path& registry, const std::optional<std::string>& identity_folder,
                           std::string_view captured_text, std::string_view note_name) {
  if (identity_folder) return utils::dated_media_path(registry, *identity_folder, captured_text, note_name);
  return utils::dated_voice_file_path(registry, captured_text, note_name);
}

// Whether anything (a file, a folder, a link, even a dangling one) is at the path.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr int kMaxFreeNameTries = 10000;

// Copies `slice` into `out` inside the kernel.
Result<void> copy_slice(int out, const FileSlice& slice) {
  off_t offset = static_cast<off_t>(slice.offset);
  std::uint64_t left = slice.length;
  while (left > 0) {
    const ssize_t n = ::sendfile(out, slice.fd, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) return fail("the recording ended early");
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<fs::path> create_free_file(const fs::path& folder, std::string_view stem, std::string_view extension,
                                  const std::function<Result<void>(int fd)>& write_content,
                                  const std::function<bool(std::string_view)>& also_taken) {
  for (int n = 1; n <= kMaxFreeNameTries; ++n) {
    std::string candidate_stem = n == 1 ? std::string(stem) : fmt::format("{}-{}", stem, n);
    if (also_taken && also_taken(candidate_stem)) continue;
    fs::path file = folder / (candidate_stem + "." + std::string(extension));
    // O_EXCL: a name another save took a moment ago (or any existing entry, links
    // included) is never opened, so no recording is ever written over.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(Error::from_errno(errno, text::path_text(file)));
    }
    auto written = write_content(fd);
    if (written && ::fsync(fd) != 0) written = fail(Error::from_errno(errno));
    if (::close(fd) != 0 && written) written = fail(Error::from_errno(errno));
    if (!written) {
      ::unlink(file.c_str());
      return fail(std::move(written.error()).add_context(text::path_text(file)));
    }
    return file;
  }
  return fail(fmt::format("no free name for {} in {}", stem, text::path_text(folder)));
}

}  // namespace

std::string imported_voice_memo_body(std::string_view original_filename) {
  return fmt::format(
      "# Voice Memo\n\n_Imported from `{}`_\n\n## Transcription\n\n_Pending transcription..._\n",
      original_filename);
}

asset::AssetFrontmatter pending_voice_frontmatter(const PendingVoiceAsset& a,
                                                  const std::optional<std::string>& identity_folder,
                                                  const std::optional<std::string>& active_identity_id) {
  asset::AssetFrontmatter fm;
  fm.status = asset::AssetStatus::pending;
  fm.visual_status = asset::VisualStatus::not_applicable;
  fm.audio_status = asset::AudioStatus::pending;
  fm.md_created_at = time_text(a.created_at);
  fm.captured_at = time_text(a.captured_at);
  fm.source_file = text::path_text(a.sound_file);
  fm.source_file_xxhash = a.source_hash;
  fm.voice_source = a.voice_source;
  fm.identity = active_identity_id;
  if (identity_folder && is_local_identity_folder(*identity_folder)) {
    fm.registry_source = "local";
    auto parts = folder_components(*identity_folder);
    fm.registry_provider = parts.empty() ? utils::device_name() : std::string(parts.back());
  } else {
    fm.registry_source = "cloud";
    fm.registry_provider = "icloud";
  }
  fm.original_filename = a.original_filename;
  if (a.ephemeral) fm.ephemeral = true;
  fm.source_clip = a.source_clip;
  if (a.language && !a.language->empty() && *a.language != "auto") fm.language_override = a.language;
  return fm;
}

Result<fs::path> create_pending_voice_asset(const PendingVoiceAsset& a) {
  LV_ASSIGN_OR_RETURN(config::AppConfig cfg, load_app_config(), "Failed to load config");
  fs::path registry = config::registry_folder(cfg);
  std::optional<std::string> identity_folder = utils::current_identity_folder();
  asset::AssetFrontmatter fm = pending_voice_frontmatter(a, identity_folder, cfg.active_identity_id);
  std::string body = a.original_filename ? imported_voice_memo_body(*a.original_filename)
                                         : std::string(kPendingVoiceMemoBody);
  fs::path note = pending_note_path(registry, identity_folder, *fm.captured_at, a.note_name);

  std::error_code ec;
  fs::create_directories(note.parent_path(), ec);
  if (ec)
    return fail(Error::from_code(ec).add_context(
        fmt::format("Failed to create parent dir for {}", text::path_text(note))));
  LV_ASSIGN_OR_RETURN(std::string markdown, asset::render_asset_markdown(fm, body),
                      "Failed to create markdown content");
  LV_RETURN_IF_ERROR(utils::atomic_write(note, markdown), "");

  if (a.index) {
    if (auto indexed = insert_registry_item(*a.index, note); !indexed)
      LV_WARN(logger(), "create_pending_voice_asset: index update failed for {}: {}", text::path_text(note),
              indexed.error().display());
  }
  return note;
}

std::string memo_sound_extension(std::string_view extension) {
  while (extension.starts_with('.')) extension.remove_prefix(1);
  std::string out;
  for (char c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
    if (!ok) return "m4a";
    out += c;
  }
  // An empty extension would give "memo-....", a name with a trailing dot.
  return out.empty() ? "m4a" : out;
}

std::string memo_time_stamp(asset::UtcTime time) {
  return fmt::format("{:%Y%m%d-%H%M%S}", std::chrono::floor<std::chrono::seconds>(time));
}

Result<fs::path> write_new_file_with_free_name(const fs::path& folder, std::string_view stem,
                                               std::string_view extension, std::string_view bytes) {
  return create_free_file(folder, stem, extension, [bytes](int fd) { return write_all(fd, bytes); }, {});
}

Result<fs::path> save_app_recorded_voice_memo(const AppRecordedMemo& memo) {
  LV_ASSIGN_OR_RETURN(config::AppConfig cfg, load_app_config(), "Failed to load config");
  fs::path media = fs::path(cfg.lumvale_path) / "Media";
  // Without a vault folder "Media" would be taken relative to the daemon's working
  // folder, where nobody would ever find the recording.
  if (cfg.lumvale_path.empty())
    return fail(Error("no vault folder is configured")
                    .add_context(fmt::format("Failed to create Media folder {}", text::path_text(media))));
  std::string stamp = memo_time_stamp(memo.created_at);
  std::string extension = memo_sound_extension(memo.extension);
  asset::UtcTime captured = memo.started_at.value_or(memo.created_at);

  PendingVoiceAsset a;
  a.language = memo.language;
  a.index = memo.index;
  a.source_clip = memo.source_clip;
  a.captured_at = captured;
  a.created_at = memo.created_at;
  a.ephemeral = memo.ephemeral;
  a.voice_source = asset::VoiceSource::app_recorded;
  // Whatever would keep the note from being written (a language or clip text that is
  // not valid UTF-8) refuses the memo before its sound is stored: a recording without
  // its note is never left behind.
  a.sound_file = media / ("memo-" + stamp + "." + extension);
  a.note_name = a.sound_file.stem().string();
  LV_RETURN_IF_ERROR(asset::render_asset_markdown(pending_voice_frontmatter(a, std::nullopt, cfg.active_identity_id),
                                                  kPendingVoiceMemoBody),
                     "Failed to create markdown content");

  std::error_code ec;
  fs::create_directories(media, ec);
  if (ec)
    return fail(Error::from_code(ec).add_context(
        fmt::format("Failed to create Media folder {}", text::path_text(media))));

  // Sound file and note share their stem. Two saves in the same second must not take
  // each other's file: the sound file is created exclusively under the first free
  // name, and a name whose note already exists (its sound deleted since) is passed by.
  fs::path registry = config::registry_folder(cfg);
  std::optional<std::string> identity_folder = utils::current_identity_folder();
  std::string captured_text = time_text(captured);
  auto note_taken = [&](std::string_view stem) {
    return entry_exists(pending_note_path(registry, identity_folder, captured_text, stem));
  };
  std::string base = "memo-" + stamp;
  auto write_content = [&memo](int fd) -> Result<void> {
    if (memo.file) return copy_slice(fd, *memo.file);
    return write_all(fd, memo.bytes);
  };
  auto saved = create_free_file(media, base, extension, write_content, note_taken);
  if (!saved)
    return fail(std::move(saved.error())
                    .add_context(fmt::format("Failed to save audio file {}",
                                             text::path_text(media / (base + "." + extension)))));
  fs::path sound = *saved;
  LV_INFO(logger(), "Saved app-recorded audio: {} ({} bytes)", text::path_text(sound),
          memo.file ? memo.file->length : memo.bytes.size());

  a.sound_file = sound;
  a.note_name = sound.stem().string();
  auto filed = create_pending_voice_asset(a);
  if (!filed) {
    // The sound is ours, made a moment ago under a name nobody else chose.
    if (::unlink(sound.c_str()) != 0)
      LV_WARN(logger(), "Could not remove {} after its note failed: {}", text::path_text(sound),
              Error::from_errno(errno).display());
    return fail(std::move(filed.error()));
  }
  const fs::path note = *filed;
  LV_INFO(logger(), "Saved app-recorded voice memo markdown: {}", text::path_text(note));

  if (memo.pending_flag) memo.pending_flag->exchange(true);
  if (memo.wake) memo.wake();
  if (memo.send_request) {
    try {
      memo.send_request(cfg.whisper_model, note);
    } catch (const std::exception& e) {
      // A request that cannot be sent is picked up by the scan instead.
      LV_WARN(logger(), "Could not queue the transcription of {}: {}", text::path_text(note), e.what());
    }
  }
  return note;
}

Result<void> update_transcript_frontmatter(const fs::path& note, std::string_view note_text,
                                           const asset::AssetFrontmatter& fm) {
  const std::string context = fmt::format("Failed to update frontmatter for {}", text::path_text(note));
  LV_ASSIGN_OR_RETURN(utils::FrontmatterSplit split, utils::split_frontmatter(note_text), context);
  LV_ASSIGN_OR_RETURN(std::string yaml, asset::asset_frontmatter_to_yaml(fm), context);
  std::string out;
  out.reserve(yaml.size() + split.body.size() + 8);
  out += "---\n";
  out += yaml;
  out += "---\n";
  out += split.body;
  return utils::atomic_write(note, out);
}

std::vector<fs::path> source_audio_roots(const config::AppConfig& cfg) { return deletable_recording_folders(cfg); }

Result<fs::path> deletable_source_audio(const fs::path& file, const std::vector<fs::path>& roots) {
  auto refuse = [&](std::string_view why) {
    return fail(fmt::format("Refusing to delete source audio {}: {}", text::path_text(file), why));
  };
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return fail(Error::from_errno(errno, text::path_text(file)));
  if (S_ISLNK(st.st_mode)) return refuse("it is a symbolic link");
  std::error_code ec;
  fs::path real = fs::canonical(file, ec);
  if (ec) return fail(Error::from_code(ec, text::path_text(file)));
  if (!fs::is_regular_file(fs::symlink_status(real, ec))) return refuse("it is not a regular file");
  // A note names its recording in plain text; whatever it names, only a recording is
  // ever deleted, never a note or any other file that happens to lie beside one.
  if (!has_recording_extension(real)) return refuse("it is not an audio or video recording");
  for (const auto& root : roots) {
    fs::path real_root = fs::canonical(root, ec);
    if (ec) continue;  // a folder that does not exist holds nothing
    if (lies_below(real, real_root)) return real;
  }
  return refuse("it lies outside the Media folder and the recordings folder");
}

namespace {

// Removes a checked recording without following a link that appeared since the check:
// the file is looked at and unlinked through its opened folder.
Result<void> remove_checked_file(const fs::path& real) {
  int dir = ::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return fail(Error::from_errno(errno));
  std::string name = real.filename().string();
  struct stat st {};
  Result<void> out;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    out = fail(Error::from_errno(errno));
  else if (!S_ISREG(st.st_mode))
    out = fail("it is no longer a regular file");
  else if (::unlinkat(dir, name.c_str(), 0) != 0)
    out = fail(Error::from_errno(errno));
  ::close(dir);
  return out;
}

}  // namespace

Result<fs::path> delete_recording_within(const fs::path& file, const std::vector<fs::path>& roots) {
  LV_ASSIGN_OR_RETURN(fs::path real, deletable_source_audio(file, roots), "");
  LV_RETURN_IF_ERROR(remove_checked_file(real), "");
  return real;
}

Result<void> delete_source_audio(const fs::path& note, const std::shared_ptr<RegistryIndex>& index,
                                 const std::vector<fs::path>& roots) {
  const std::string note_text_path = text::path_text(note);
  if (!path_exists(note)) return fail(fmt::format("Markdown file not found: {}", note_text_path));
  auto read = utils::read_note_text(note);
  if (!read)
    return fail(std::move(read.error()).add_context(note_text_path).add_context("Failed to read " + note_text_path));
  const std::string& note_text = read->text;
  // The block alone: a transcript that stands in the body stays in the body.
  LV_ASSIGN_OR_RETURN(asset::AssetFrontmatter fm, utils::parse_asset_frontmatter(note_text),
                      fmt::format("Failed to parse frontmatter for {}", note_text_path));
  if (fm.transcript_only == true) return fail("Source audio already deleted");

  if (fm.source_file) {
    LV_ASSIGN_OR_RETURN(fs::path sound, resolve_voice_source_path(note, *fm.source_file, fm), "");
    if (entry_exists(sound)) {
      const std::string context = fmt::format("Failed to delete source audio {}", text::path_text(sound));
      // A refusal is returned as it is: it already names the file and the reason.
      LV_ASSIGN_OR_RETURN(fs::path real, deletable_source_audio(sound, roots), "");
      LV_RETURN_IF_ERROR(remove_checked_file(real), context);
      LV_INFO(logger(), "Deleted source audio: {}", text::path_text(sound));
    } else {
      LV_WARN(logger(), "Source audio not found at {}", text::path_text(sound));
    }
  }

  fm.transcript_only = true;
  LV_RETURN_IF_ERROR(update_transcript_frontmatter(note, note_text, fm), "");
  if (index) {
    if (auto indexed = insert_registry_item(*index, note); !indexed)
      LV_WARN(logger(), "transcription_workflow: index update failed for {}: {}", note_text_path,
              indexed.error().display());
  }
  LV_INFO(logger(), "Made transcript-only: {}", note_text_path);
  return {};
}

Result<void> delete_source_audio(const fs::path& note, const std::shared_ptr<RegistryIndex>& index) {
  LV_ASSIGN_OR_RETURN(config::AppConfig cfg, load_app_config(), "Failed to load config");
  return delete_source_audio(note, index, source_audio_roots(cfg));
}

}  // namespace lumvale::services
