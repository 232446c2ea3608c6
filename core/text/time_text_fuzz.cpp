// Arbitrary text as an RFC 3339 time and as UTF-8: the reader must refuse or read it,
// and a time it reads must write out and read back to the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text/time_text.h"
#include "core/text/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumvale::text;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string lossy = lossy_utf8(input);
  if (!is_valid_utf8(lossy)) std::abort();
  (void)trim_white_space(input);
  if (auto t = parse_rfc3339(input)) {
    auto written = rfc3339_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t->utc),
                               UtcOffset::z);
    auto back = parse_rfc3339(written);
    if (!back || back->utc != t->utc) std::abort();
  }
  return 0;
}
