// The full text of an asset note: its front-matter block between two `---` lines and,
// when there is one, its body, stored trimmed.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/models/asset/asset_frontmatter.h"

namespace lumvale::asset {

// "---\n" + the record's YAML + "---\n", then, when `body` trimmed of Unicode white
// space at both ends is not empty, an empty line, the trimmed body and one line
// break. Fails only when the record cannot be written (asset_frontmatter_to_yaml).
Result<std::string> render_asset_markdown(const AssetFrontmatter& frontmatter, std::string_view body);

}  // namespace lumvale::asset
