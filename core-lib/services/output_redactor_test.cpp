#include "core-lib/services/output_redactor.h"

#include <gtest/gtest.h>

#include <string>

namespace lumvale::services {
namespace {

constexpr std::size_t kKeepAll = 1 << 20;

// Every way of cutting the output into three chunks: while the chunks come in, the
// kept output only ever grows along the redacted text (so no part of a secret is ever
// in it), at most (longest secret - 1) bytes are pending, and the flush completes it.
TEST(OutputRedactor, masks_secrets_split_anywhere_across_chunks) {
  const std::string secret = "sk-Zq9xW";
  const std::string input = "key sk-Zq9xW then sk-sk-Zq9xWsk-Zq9 end sk-";
  const std::string expected = "key *** then sk-***sk-Zq9 end sk-";
  for (std::size_t a = 0; a <= input.size(); ++a) {
    for (std::size_t b = a; b <= input.size(); ++b) {
      SCOPED_TRACE(testing::Message() << "cuts at " << a << " and " << b);
      OutputRedactor r({secret}, "***", kKeepAll);
      for (auto chunk : {input.substr(0, a), input.substr(a, b - a), input.substr(b)}) {
        push_output_chunk(r, chunk);
        ASSERT_TRUE(expected.starts_with(r.kept_output())) << r.kept_output();
        ASSERT_LT(r.pending().size(), secret.size());
      }
      r.flush();
      ASSERT_EQ(r.kept_output(), expected);
      ASSERT_TRUE(r.pending().empty());
    }
  }
}

TEST(OutputRedactor, passes_on_a_held_tail_that_never_became_a_secret) {
  OutputRedactor r({"secret"}, "[hidden]", kKeepAll);
  push_output_chunk(r, "abc sec");
  EXPECT_EQ(r.kept_output(), "abc ");
  EXPECT_EQ(r.pending(), "sec");
  push_output_chunk(r, "ond line");
  EXPECT_EQ(r.kept_output(), "abc second line");
  EXPECT_TRUE(r.pending().empty());

  // An empty chunk changes nothing but still scans.
  push_output_chunk(r, "");
  EXPECT_EQ(r.kept_output(), "abc second line");
  push_output_chunk(r, "se");
  r.flush();
  EXPECT_EQ(r.kept_output(), "abc second linese");
}

TEST(OutputRedactor, masks_the_longest_of_overlapping_secrets_and_ignores_empty_ones) {
  struct Case {
    std::string first, second, expected;
  };
  const Case cases[] = {
      {"xxabc", "defyy", "xx#yy"},   // the longer secret completes in the next chunk
      {"xxabc", "dZ", "xx#dZ"},      // it doesn't: the shorter one is still masked
      {"xxabcdef", "", "xx#"},
      {"abcabc", "def", "##"},       // the first "abc" is complete before the second begins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + "|" + c.second);
    OutputRedactor r({"", "abc", "abcdef"}, "#", kKeepAll);
    EXPECT_EQ(r.longest_secret(), 6u);
    push_output_chunk(r, c.first);
    push_output_chunk(r, c.second);
    r.flush();
    EXPECT_EQ(r.kept_output(), c.expected);
  }
}

TEST(OutputRedactor, keeps_only_the_most_recent_output) {
  OutputRedactor r({"pw"}, "**", 8);
  push_output_chunk(r, "0123456789");
  EXPECT_EQ(r.kept_output(), "23456789");
  push_output_chunk(r, "ab p");
  push_output_chunk(r, "w!");
  r.flush();
  EXPECT_EQ(r.kept_output(), "89ab **!");
}

}  // namespace
}  // namespace lumvale::services
