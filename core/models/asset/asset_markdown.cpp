#include "core/models/asset/asset_markdown.h"

#include "core/text/unicode.h"

namespace lumvale::asset {

Result<std::string> render_asset_markdown(const AssetFrontmatter& frontmatter, std::string_view body) {
  LV_ASSIGN_OR_RETURN(std::string yaml, asset_frontmatter_to_yaml(frontmatter), "");
  const std::string_view trimmed = text::trim_white_space(body);
  std::string out;
  out.reserve(yaml.size() + trimmed.size() + 10);
  out += "---\n";
  out += yaml;
  out += "---\n";
  if (!trimmed.empty()) {
    out += '\n';
    out += trimmed;
    out += '\n';
  }
  return out;
}

}  // namespace lumvale::asset
