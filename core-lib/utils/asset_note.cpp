#include "core-lib/utils/asset_note.h"

#include <algorithm>

#include "core-lib/utils/frontmatter.h"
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

}  // namespace lumvale::utils
