// The shared folders a revenue map names in its front matter (key `shared`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumvale::decisions {

// From the text of a map's map.md: the value of the front-matter key `shared`, with
// leading "[" and trailing "]" removed, split at commas, each item stripped of quote
// marks and braces at both ends; empty items and "$" are left out. Empty without the key.
std::vector<std::string> map_shared_folders(std::string_view map_text);

}  // namespace lumvale::decisions
