#include "core/yaml/event_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumvale::yaml {
namespace {

// The events of a text, one word each; scalars as [text] when plain and 'text' when
// not; the error's message last when there is one.
std::vector<std::string> events_of(std::string_view text, Options options = {}) {
  EventReader r(text, options);
  std::vector<std::string> out;
  for (;;) {
    auto e = r.next();
    if (!e) {
      out.push_back("error: " + e.error().message());
      return out;
    }
    switch (*e) {
      case Event::end:
        return out;
      case Event::mapping_start:
        out.push_back("{");
        break;
      case Event::mapping_end:
        out.push_back("}");
        break;
      case Event::sequence_start:
        out.push_back("[");
        break;
      case Event::sequence_end:
        out.push_back("]");
        break;
      case Event::alias:
        out.push_back("*" + std::string(r.alias()));
        break;
      case Event::scalar: {
        const Scalar s = r.scalar();
        out.push_back(s.plain ? "[" + std::string(s.text) + "]" : "'" + std::string(s.text) + "'");
        break;
      }
    }
  }
}

using Events = std::vector<std::string>;

TEST(YamlEventReader, tells_plain_untagged_scalars_from_all_others) {
  EXPECT_EQ(events_of("a: x\nb: 'null'\nc: \"x\"\nd: |\n  x\ne: !!str true\nf: ! y\ng: !other 5\nh:\n"),
            (Events{"{", "[a]", "[x]", "[b]", "'null'", "[c]", "'x'", "[d]", "'x\n'", "[e]", "'true'", "[f]",
                    "'y'", "[g]", "[5]", "[h]", "[]", "}"}));
}

TEST(YamlEventReader, reads_an_empty_text_or_only_comments_as_no_document) {
  EXPECT_EQ(events_of(""), Events{});
  EXPECT_EQ(events_of("# nothing here\n\n"), Events{});
}

TEST(YamlEventReader, reads_crlf_line_ends_as_line_feeds) {
  EXPECT_EQ(events_of("a: |\r\n  one\r\n  two\r\nb: x\r\n"),
            (Events{"{", "[a]", "'one\ntwo\n'", "[b]", "[x]", "}"}));
}

TEST(YamlEventReader, keeps_aliases_as_they_are_written) {
  EXPECT_EQ(events_of("a: &x [1]\nb: *x\n"), (Events{"{", "[a]", "[", "[1]", "]", "[b]", "*x", "}"}));
}

TEST(YamlEventReader, gives_positions_from_one) {
  EventReader r("a:\n  - b\n");
  ASSERT_TRUE(r.next());  // {
  ASSERT_TRUE(r.next());  // a
  EXPECT_EQ(r.mark().line, 1u);
  EXPECT_EQ(r.mark().column, 1u);
  ASSERT_TRUE(r.next());  // [
  ASSERT_TRUE(r.next());  // b
  EXPECT_EQ(r.mark().line, 2u);
  EXPECT_EQ(r.mark().column, 5u);
  EXPECT_EQ(r.error_here("bad").message(), "bad at line 2 column 5");
}

TEST(YamlEventReader, skips_a_whole_node_and_nothing_more) {
  EventReader r("a: {b: [1, {c: d}], e: f}\ng: h\n");
  ASSERT_EQ(*r.next(), Event::mapping_start);
  ASSERT_EQ(*r.next(), Event::scalar);
  ASSERT_EQ(*r.next(), Event::mapping_start);
  ASSERT_TRUE(r.skip());
  EXPECT_EQ(r.depth(), 1);
  ASSERT_EQ(*r.next(), Event::scalar);
  EXPECT_EQ(r.scalar().text, "g");
  ASSERT_EQ(*r.next(), Event::scalar);
  ASSERT_TRUE(r.skip());  // a scalar is its own node
  EXPECT_EQ(*r.next(), Event::mapping_end);
  EXPECT_EQ(*r.next(), Event::end);
  EXPECT_EQ(*r.next(), Event::end);
}

TEST(YamlEventReader, refuses_nesting_past_its_limit) {
  const std::string at_limit = std::string(64, '[') + std::string(64, ']');
  EXPECT_EQ(events_of(at_limit).size(), 128u);
  const std::string past = std::string(65, '[') + std::string(65, ']');
  EXPECT_EQ(events_of(past).back(), "error: nesting deeper than 64 levels at line 1 column 65");
  // A hostile note cannot run the reader out of stack or time with a deep tree.
  const std::string hostile = std::string(1'000'000, '[');
  EXPECT_EQ(events_of(hostile).back(), "error: nesting deeper than 64 levels at line 1 column 65");
}

TEST(YamlEventReader, refuses_a_text_past_its_size_limit) {
  EXPECT_EQ(events_of("a: 12345", Options{.max_bytes = 8}).size(), 4u);
  EXPECT_EQ(events_of("a: 123456", Options{.max_bytes = 8}),
            Events{"error: YAML text of 9 bytes is larger than the limit of 8 bytes"});
}

TEST(YamlEventReader, refuses_a_second_document) {
  EXPECT_EQ(events_of("a: b\n---\nc: d\n").back(), "error: more than one YAML document at line 2 column 1");
  EXPECT_EQ(events_of("---\na: b\n...\n"), (Events{"{", "[a]", "[b]", "}"}));
}

TEST(YamlEventReader, reports_syntax_errors_where_they_are) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"a: b: c\n", "error: mapping values are not allowed in this context at line 1 column 5"},
      {"a: [1, 2\n",
       "error: did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence "
       "at line 1 column 4"},
      {"a: 'open\n",
       "error: found unexpected end of stream at line 2 column 1, while scanning a quoted scalar "
       "at line 1 column 4"},
      {"a: b\n c: d\n", "error: mapping values are not allowed in this context at line 2 column 3"},
      {"a: x\x01y\n", "error: control characters are not allowed at line 1 column 5"},
      {"a: b\nc: caf\xc3\xa9\xff\n", "error: invalid leading UTF-8 octet at line 2 column 8"},
      {"a: *\n",
       "error: did not find expected alphabetic or numeric character at line 1 column 5, while "
       "scanning an alias at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(events_of(c.text).back(), c.error);
  }
}

}  // namespace
}  // namespace lumvale::yaml
