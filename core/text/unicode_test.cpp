#include "core/text/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lumvale::text {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(Unicode, trims_white_space_by_the_unicode_property) {
  const TextCase cases[] = {
      {" \t\n\r\v\fabc \r\n", "abc"},
      {"\u00A0\u2003x y\u3000\u2029", "x y"},
      {"\u0085\u1680x\u202F\u205F", "x"},
      {"é ", "é"},
      {" \u00E9", "\u00E9"},
      {"", ""},
      {" \u3000 ", ""},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
      {" \xFF ", "\xFF"},                  // invalid bytes are kept and stop the trim
      {"x \xE2\x80", "x \xE2\x80"},        // a cut-off U+2003 is not white space
      {"\x80 x", "\x80 x"},
      {"x\xA0", "x\xA0"},  // a lone Latin-1 no-break space is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim_white_space(c.input), c.expected);
  }
}

TEST(Unicode, lower_cases_fully) {
  const TextCase cases[] = {
      {"ABC Déjà", "abc déjà"}, {"İ", "i\u0307"}, {"ΣΑΣ ΟΔΟΣ", "σας οδος"}, {"ẞ", "ß"}, {"ǅ", "ǆ"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(to_lower_full(c.input), c.expected);
  }
}

TEST(Unicode, alphanumeric_means_alphabetic_or_a_number) {
  struct Case {
    char32_t c;
    bool expected;
  };
  const Case cases[] = {
      {U'a', true},       {U'Z', true},  {U'7', true},
      {U'é', true},       {U'中', true}, {U'\u0663', true},  // ARABIC-INDIC DIGIT THREE, Nd
      {U'\u2167', true},                                     // ROMAN NUMERAL EIGHT, Nl
      {U'½', true},                                          // No
      {U'\u0345', true},                                     // a combining mark with the Alphabetic property
      {U'_', false},      {U'-', false}, {U' ', false},
      {U'\u0301', false}, {U'😀', false}, {0x110000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(is_alphanumeric(c.c), c.expected);
  }
}

TEST(Unicode, transliterates_to_ascii) {
  const TextCase cases[] = {
      {"plain ascii", "plain ascii"},
      {"Ørjan's Café", "Orjan's Cafe"},
      {"Привет", "Privet"},
      {"Straße", "Strasse"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(transliterate_to_ascii(c.input), c.expected);
  }
}

TEST(Unicode, transliterates_from_many_threads_at_once) {
  std::vector<std::string> results(8);
  {
    std::vector<std::jthread> threads;
    for (auto& result : results)
      threads.emplace_back([&result] {
        for (int i = 0; i < 50; ++i) result = transliterate_to_ascii("Ørjan Привет Ἀθῆναι");
      });
  }
  for (const auto& result : results) EXPECT_EQ(result, results.front());
  EXPECT_EQ(results.front().substr(0, 13), "Orjan Privet ");
}

TEST(Unicode, slugs_transliterated_text) {
  const TextCase cases[] = {
      {"Purple HD!", "purple-hd"},
      {"Ørjan's Disk", "orjan-s-disk"},
      {"  --Über  Größe--  ", "uber-grosse"},
      {"Привет мир 2", "privet-mir-2"},
      {"!!!", ""},
      {"😀", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(slug_ascii(c.input), c.expected);
  }
}

TEST(Unicode, device_slugs_keep_only_ascii) {
  const TextCase cases[] = {
      {"Ann's-PC", "ann-s-pc"},  {"Café", "caf"},           {"MacBook Pro (2)", "macbook-pro-2"},
      {"Ørjan—Mac", "rjan-mac"}, {"a\u2014\u2014b", "a-b"}, {"!!!", "unknown-mac"},
      {"Ø", "unknown-mac"},      {"", "unknown-mac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(device_slug(c.input), c.expected);
  }
}

TEST(Unicode, replaces_each_maximal_invalid_subpart) {
  const std::string r = "\uFFFD";
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"abc é 中 😀", true, "abc é 中 😀"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFF"
       "b",
       false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},                  // overlong lead bytes never start a character
      {"\xE0\x80\xAF", false, r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", false, r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // past U+10FFFF
      {"\xE2\x82", false, r},                      // cut off at the end
      {"\xF0\x9F\x98"
       "x",
       false, r + "x"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(lossy_utf8(c.input), c.lossy);
  }
}

TEST(Unicode, path_text_replaces_invalid_bytes) {
  EXPECT_EQ(path_text(std::filesystem::path("notes/caf\xE9.md")), "notes/caf\uFFFD.md");
  EXPECT_EQ(path_text(std::filesystem::path("notes/café.md")), "notes/café.md");
}

}  // namespace
}  // namespace lumvale::text
