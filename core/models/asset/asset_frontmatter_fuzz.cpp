// Arbitrary bytes as a front-matter block: the reader must refuse them or read them
// without crashing or hanging, and any record it reads must write out and read back
// to an equal record, whose text then writes out the same again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/models/asset/asset_frontmatter.h"

namespace {

// Not-a-number never equals itself; count it as equal to itself here.
void clear_nan(std::optional<double>& f) {
  if (f && std::isnan(*f)) f = 0.0;
}

lumvale::asset::AssetFrontmatter comparable(lumvale::asset::AssetFrontmatter fm) {
  clear_nan(fm.duration_secs);
  clear_nan(fm.transcription_coverage_secs);
  clear_nan(fm.latitude);
  clear_nan(fm.longitude);
  clear_nan(fm.transcription_elapsed_secs);
  return fm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumvale::asset;
  auto fm = asset_frontmatter_from_yaml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fm) return 0;
  // What was read is valid UTF-8, so it can always be written.
  auto text = asset_frontmatter_to_yaml(*fm);
  if (!text) std::abort();
  auto back = asset_frontmatter_from_yaml(*text);
  if (!back || !(comparable(*back) == comparable(*fm))) std::abort();
  auto again = asset_frontmatter_to_yaml(*back);
  if (!again || *again != *text) std::abort();
  return 0;
}
