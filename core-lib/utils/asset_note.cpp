#include "core-lib/utils/asset_note.h"

#include <algorithm>
#include <cstdlib>

#include "core-lib/utils/frontmatter.h"
#include "platform/file_read.h"
#include "core/text/unicode.h"

namespace lumvale::utils {

std::optional<std::string> transcription_section(std::string_view body) {
  for (std::string_view heading : kTranscriptionHeadings) {
    std::size_t at = body.find(heading);
    if (at == std::string_view::npos) continue;
    std::string_view section = body.substr(at + heading.size());
    section = text::trim_white_space(section.substr(0, section.find("\n## ")));
    if (section.empty() ||
        std::ranges::find(kPendingTranscriptionTexts, section) != std::end(kPendingTranscriptionTexts))
      continue;
    return std::string(section);
  }
  return std::nullopt;
}

Result<asset::AssetFrontmatter> read_asset_note(std::string_view note) {
  auto record = parse_asset_frontmatter(note);
  if (!record) return record;
  auto& fm = *record;
  if (fm.latitude && fm.longitude && *fm.latitude == 0.0 && *fm.longitude == 0.0) {
    fm.latitude.reset();
    fm.longitude.reset();
    fm.no_location = true;
  }
  if (!fm.transcription) {
    if (auto split = split_frontmatter(note)) fm.transcription = transcription_section(split->body);
  }
  return record;
}

std::uint64_t max_note_bytes() {
  static const std::uint64_t limit = [] {
    constexpr std::uint64_t kDefault = 16ull << 20;
    const char* env = std::getenv("LV_MAX_NOTE_BYTES");
    if (env == nullptr || *env == '\0') return kDefault;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(env, &end, 10);
    return (*end == '\0' && value > 0 && *env != '-') ? static_cast<std::uint64_t>(value) : kDefault;
  }();
  return limit;
}

Result<NoteText> read_note_text(const std::filesystem::path& note) {
  LV_ASSIGN_OR_RETURN(platform::RegularFile file, platform::read_regular_file(note, max_note_bytes()), "");
  return NoteText{std::move(file.bytes), file.mtime_seconds};
}

}  // namespace lumvale::utils
