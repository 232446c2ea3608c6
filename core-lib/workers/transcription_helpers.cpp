#include "core-lib/workers/transcription_helpers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <mutex>
#include <span>
#include <unordered_set>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_writes.h"
#include "core-lib/utils/atomic_write.h"
#include "core-lib/utils/paths.h"
#include "core/json/reader.h"
#include "core-lib/utils/asset_note.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::workers {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::workers::transcription_helpers");
  return l;
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads `fd` to its end through `buffer`, handing each chunk to `consume`. Errors name
// `file`.
template <class Consume>
Result<void> read_to_end(int fd, const fs::path& file, std::span<char> buffer, Consume&& consume) {
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, text::path_text(file)));
    }
    if (n == 0) return {};
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

Result<std::string> read_whole_file(const fs::path& file) {
  LV_ASSIGN_OR_RETURN(utils::NoteText note, utils::read_note_text(file), text::path_text(file));
  return std::move(note.text);
}

// --- Segment ---

namespace {

constexpr json::FieldSpec kSegmentFields[] = {json::required("startSeconds"), json::required("endSeconds"),
                                              json::required("text")};

}  // namespace

Result<Segment> read_segment(const json::Document& doc, const json::Node& node) {
  json::Reader reader(doc);
  Segment out;
  auto done = reader.read_record(
      node, "struct Segment", kSegmentFields,
      [&](std::size_t index, const json::Node& value) -> Result<void> {
        switch (index) {
          case 0: {
            LV_ASSIGN_OR_RETURN(out.start_seconds, reader.read_f64(value), "");
            return {};
          }
          case 1: {
            LV_ASSIGN_OR_RETURN(out.end_seconds, reader.read_f64(value), "");
            return {};
          }
          default: {
            LV_ASSIGN_OR_RETURN(out.text, reader.read_string(value), "");
            return {};
          }
        }
      },
      [](std::size_t) {});
  if (!done) return fail(std::move(done.error()));
  return out;
}

Result<Segment> parse_segment(std::string_view json_text) {
  LV_ASSIGN_OR_RETURN(auto doc, json::Document::parse(json_text), "");
  return read_segment(doc, doc.root());
}

nlohmann::json segment_json(const Segment& segment) {
  return nlohmann::json{
      {"startSeconds", segment.start_seconds}, {"endSeconds", segment.end_seconds}, {"text", segment.text}};
}

// --- source paths ---

fs::path source_recording_path(std::string_view source_file, std::optional<asset::VoiceSource> voice_source) {
  if (voice_source == asset::VoiceSource::apple_voice_memos)
    return fs::path("/tmp") / std::string(source_file);
  return fs::path(std::string(source_file));
}

void reindex_after_transcription(const fs::path& note,
                                 const std::shared_ptr<services::RegistryIndex>& index) {
  if (!index) return;
  auto done = services::insert_registry_item(*index, note);
  if (!done)
    LV_WARN(logger(), "transcription_workflow: index update failed for {}: {}", text::path_text(note),
            done.error().display());
}

// --- hashing ---

std::string xxh3_hex(std::string_view bytes) {
  return fmt::format("{:016x}", static_cast<std::uint64_t>(XXH3_64bits(bytes.data(), bytes.size())));
}

Result<std::string> hash_file_xxh3(const fs::path& file) {
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(Error::from_errno(errno, text::path_text(file)));
  return hash_descriptor_xxh3(f.fd, file);
}

Result<std::string> hash_descriptor_xxh3(int fd, const fs::path& file) {
  // Streamed rather than read whole: the same digest, without holding a video in memory.
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(Error::from_errno(errno, text::path_text(file)));
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
  if (!state || XXH3_64bits_reset(state.get()) != XXH_OK) return fail("Failed to start the XXH3 hash");
  std::array<char, 256 * 1024> buffer{};
  LV_RETURN_IF_ERROR(read_to_end(fd, file, buffer,
                                 [&](std::string_view chunk) {
                                   XXH3_64bits_update(state.get(), chunk.data(), chunk.size());
                                 }),
                     "");
  return fmt::format("{:016x}", static_cast<std::uint64_t>(XXH3_64bits_digest(state.get())));
}

// --- notes ---

bool has_transcript_on_disk(const asset::AssetFrontmatter& fm) {
  return fm.audio_status == asset::AudioStatus::done && fm.transcription &&
         !text::trim_white_space(*fm.transcription).empty();
}

Result<std::string> render_asset_frontmatter(const asset::AssetFrontmatter& fm) {
  return asset::asset_frontmatter_to_yaml(fm);
}

namespace {

// Whether the line [begin, end) (without its line feed) is a delimiter line: three
// hyphens, then only spaces, tabs or a carriage return.
bool is_delimiter_line(std::string_view line) {
  if (!line.starts_with("---")) return false;
  for (char c : line.substr(3))
    if (c != ' ' && c != '\t' && c != '\r') return false;
  return true;
}

}  // namespace

Result<std::string> replace_frontmatter_text(std::string_view note_text, const asset::AssetFrontmatter& fm) {
  // Delimiters are whole lines, so a "---" inside a value never moves the split.
  std::optional<std::size_t> closing;  // offset of the closing line's first hyphen
  bool opened = false;
  std::size_t pos = 0;
  while (pos <= note_text.size()) {
    std::size_t eol = note_text.find('\n', pos);
    std::size_t end = eol == std::string_view::npos ? note_text.size() : eol;
    if (is_delimiter_line(note_text.substr(pos, end - pos))) {
      if (opened) {
        closing = pos;
        break;
      }
      opened = true;
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  if (!closing) return fail("Invalid markdown format");
  LV_ASSIGN_OR_RETURN(std::string yaml, render_asset_frontmatter(fm), "");
  std::string out;
  out.reserve(yaml.size() + note_text.size());
  out += "---\n";
  out += yaml;
  out += "---";
  out += note_text.substr(*closing + 3);
  return out;
}

Result<void> write_frontmatter_sync(const fs::path& note, const asset::AssetFrontmatter& fm) {
  LV_ASSIGN_OR_RETURN(std::string old_text, read_whole_file(note), "");
  LV_ASSIGN_OR_RETURN(std::string new_text, replace_frontmatter_text(old_text, fm), "");
  // The atomic write goes through "<stem>.tmp" beside the note and a rename.
  return utils::atomic_write(note, new_text);
}

// --- the set of recordings that could not be opened ---

namespace {

struct WarnedPaths {
  std::mutex mutex;
  std::unordered_set<std::string> paths;
};

WarnedPaths& warned_paths() {
  static WarnedPaths w;
  return w;
}

}  // namespace

bool warn_once_per_path(const fs::path& note) {
  auto& w = warned_paths();
  std::lock_guard lock(w.mutex);
  return w.paths.insert(note.native()).second;
}

bool was_path_warned(const fs::path& note) {
  auto& w = warned_paths();
  std::lock_guard lock(w.mutex);
  return w.paths.contains(note.native());
}

// --- small tests and texts ---

int scan_priority(const fs::path& note, ItemKind kind, bool app_recorded) {
  if (app_recorded) return 0;
  std::string_view text = note.native();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t cut = text.find_first_of("/\\", start);
    std::size_t end = cut == std::string_view::npos ? text.size() : cut;
    if (text.substr(start, end - start) == "media") return 1;
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return kind == ItemKind::voice_memo ? 2 : 3;
}

int scan_priority(const PendingAudioItem& item) {
  return scan_priority(item.path, item.kind, item.app_recorded);
}

bool is_open_denied(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EACCES || errno == EPERM;
}

std::optional<std::string> capture_time_from_file_stem(const fs::path& file) {
  if (!file.has_stem()) return std::nullopt;
  std::string stem = file.stem().native();
  if (!text::is_valid_utf8(stem) || stem.size() < 15) return std::nullopt;
  auto continuation = [&](std::size_t i) {
    return i < stem.size() && (static_cast<unsigned char>(stem[i]) & 0xC0) == 0x80;
  };
  for (std::size_t cut : {0u, 4u, 6u, 8u, 9u, 11u, 13u, 15u})
    if (continuation(cut)) return std::nullopt;
  std::string_view s = stem;
  return fmt::format("{}-{}-{}T{}:{}:{}Z", s.substr(0, 4), s.substr(4, 2), s.substr(6, 2), s.substr(9, 2),
                     s.substr(11, 2), s.substr(13, 2));
}

std::optional<std::string> visual_status_text(std::optional<asset::VisualStatus> status) {
  if (!status) return std::nullopt;
  return std::string(asset::registry_name(*status));
}


// --- spoken answers ---

namespace {

struct DeliverySlot {
  std::mutex mutex;
  SpokenAnswerDelivery delivery;
};

DeliverySlot& delivery_slot() {
  static DeliverySlot slot;
  return slot;
}

}  // namespace

void set_spoken_answer_delivery(SpokenAnswerDelivery delivery) {
  auto& slot = delivery_slot();
  std::lock_guard lock(slot.mutex);
  slot.delivery = std::move(delivery);
}

Result<bool> hand_off_spoken_answer(const fs::path& note, std::string_view transcript) {
  SpokenAnswerDelivery delivery;
  {
    auto& slot = delivery_slot();
    std::lock_guard lock(slot.mutex);
    delivery = slot.delivery;
  }
  if (!delivery) return false;
  std::optional<fs::path> vault_root;
  if (auto cfg = services::load_app_config(); cfg && !cfg->lumvale_path.empty())
    vault_root = cfg->lumvale_path;
  fs::path queue = utils::vault_cache_dir() / "spoken-answers.json";
  return delivery(queue, vault_root, note, transcript);
}

}  // namespace lumvale::workers
