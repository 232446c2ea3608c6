// Arbitrary bytes: whenever the quick scanner takes a text, libyaml must read it
// without error into the very same events (kinds, texts and styles).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/yaml/event_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumvale::yaml;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  EventReader quick(text, Options{.quick_scan = true});
  if (!quick.quick_scanned()) return 0;
  EventReader precise(text);
  for (;;) {
    auto a = quick.next();
    auto b = precise.next();
    if (!a || !b || *a != *b) std::abort();
    if (*a == Event::end) return 0;
    if (*a == Event::scalar) {
      const Scalar x = quick.scalar();
      const Scalar y = precise.scalar();
      if (x.text != y.text || x.plain != y.plain) std::abort();
    }
  }
}
