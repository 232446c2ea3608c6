#include "core/json/quote.h"

#include <gtest/gtest.h>

#include "core/json/document.h"

namespace lumvale::json {
namespace {

TEST(JsonQuote, escapes_what_json_requires_and_nothing_else) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"/", R"("/")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote(c.text), c.quoted);
  }
}

TEST(JsonQuote, reads_back_as_the_same_text) {
  std::string every_byte;
  for (int b = 1; b < 0x80; ++b) every_byte += static_cast<char>(b);
  every_byte += std::string("\0 \xc3\xa9", 4);
  auto doc = Document::parse(quote(every_byte));
  ASSERT_TRUE(doc.has_value()) << doc.error().display();
  EXPECT_EQ(doc->root().text, every_byte);
}

}  // namespace
}  // namespace lumvale::json
