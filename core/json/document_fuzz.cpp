// Feeds arbitrary bytes to the JSON document parser and, when it parses, walks a
// record read over it: neither may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumvale::json;
  auto doc = Document::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  Reader r(*doc);
  static constexpr FieldSpec fields[] = {required("a"), defaulted("b"), optional_field("c")};
  auto res = r.read_record(
      doc->root(), "struct Fuzz", fields,
      [&](std::size_t i, const Node& v) -> lumvale::Result<void> {
        if (i == 0) {
          auto s = r.read_string(v);
          if (!s) return std::unexpected(s.error());
        } else if (i == 1) {
          auto n = r.read_u32(v);
          if (!n) return std::unexpected(n.error());
        } else {
          static constexpr std::string_view names[] = {"x", "y"};
          auto e = r.read_enum_index(v, names);
          if (!e) return std::unexpected(e.error());
        }
        return {};
      },
      [](std::size_t) {});
  (void)res;
  return 0;
}
