#include "core-lib/daemon/request_body.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace lumvale::daemon {
namespace {

// A body delivered in pieces; `broken` ends it early as a dropped connection would.
class StringBody final : public BodySource {
 public:
  StringBody(std::string bytes, std::optional<std::uint64_t> declared, bool broken = false)
      : bytes_(std::move(bytes)), declared_(declared), broken_(broken) {}
  std::optional<std::uint64_t> declared_length() const override { return declared_; }
  bool stream(const std::function<bool(std::string_view)>& sink, std::string& error) override {
    streamed_ = true;
    for (std::size_t at = 0; at < bytes_.size(); at += 1000) {
      delivered_ += std::min<std::size_t>(1000, bytes_.size() - at);
      if (!sink(std::string_view(bytes_).substr(at, 1000))) return false;
    }
    if (broken_) {
      error = "connection reset";
      return false;
    }
    return true;
  }
  bool streamed_ = false;
  std::size_t delivered_ = 0;

 private:
  std::string bytes_;
  std::optional<std::uint64_t> declared_;
  bool broken_;
};

TEST(RequestBody, reads_up_to_the_limit_and_refuses_one_byte_more) {
  StringBody exact(std::string(kDefaultBodyLimit, 'x'), kDefaultBodyLimit);
  auto read = read_limited_body(exact, kDefaultBodyLimit);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->size(), kDefaultBodyLimit);

  // By the declared length: refused before a byte is read.
  StringBody declared(std::string(kDefaultBodyLimit + 1, 'x'), kDefaultBodyLimit + 1);
  auto refused = read_limited_body(declared, kDefaultBodyLimit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 413);
  EXPECT_EQ(refused.error().text, "Failed to buffer the request body: length limit exceeded");
  EXPECT_FALSE(declared.streamed_);

  // Chunked (no declared length): refused as the bytes arrive, and reading stops soon after.
  StringBody chunked(std::string(kDefaultBodyLimit + kOverLimitDrain + 100'000, 'x'), std::nullopt);
  auto streamed = read_limited_body(chunked, kDefaultBodyLimit);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().status, 413);
  EXPECT_LT(chunked.delivered_, kDefaultBodyLimit + kOverLimitDrain + 100'000);
}

TEST(RequestBody, a_body_that_breaks_off_is_a_400_with_the_transport_reason) {
  StringBody broken("abc", 10, /*broken=*/true);
  auto read = read_limited_body(broken, kDefaultBodyLimit);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().status, 400);
  EXPECT_EQ(read.error().text, "Failed to buffer the request body: connection reset");
}

TEST(RequestBody, a_body_streamed_to_a_file_arrives_whole_and_the_limits_hold) {
  struct Case {
    std::string name;
    std::size_t size;
    std::optional<std::uint64_t> declared;
    bool broken;
    int status;  // 0: written
  };
  const std::uint64_t limit = 5000;
  const Case cases[] = {
      {"at the limit", 5000, 5000, false, 0},
      {"chunked, under the limit", 4321, std::nullopt, false, 0},
      {"declared over the limit", 5001, 5001, false, 413},
      {"chunked over the limit", 9000, std::nullopt, false, 413},
      {"broken off", 3000, 4000, true, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    StringBody body(bytes, c.declared, c.broken);
    auto written = write_limited_body_to_file(body, limit, ::fileno(file));
    if (c.status != 0) {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().status, c.status);
    } else {
      ASSERT_TRUE(written.has_value()) << written.error().text;
      EXPECT_EQ(*written, c.size);
      std::string back(c.size + 1, '\0');
      std::rewind(file);
      back.resize(std::fread(back.data(), 1, back.size(), file));
      EXPECT_EQ(back, bytes);
    }
    std::fclose(file);
  }
}

TEST(RequestBody, json_content_types) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {std::nullopt, false},
      {"", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"application/+json", false},
      {"application/json\x01", false},
  };
  for (const auto& [header, ok] : cases) {
    SCOPED_TRACE(header ? std::string(*header) : "<none>");
    EXPECT_EQ(is_json_content_type(header), ok);
  }
}

struct PathBody {
  std::string file_path;
};

Result<PathBody> read_path_body(const json::Reader& r, const json::Node& n) {
  static constexpr json::FieldSpec kFields[] = {json::required("file_path")};
  PathBody out;
  LV_RETURN_IF_ERROR(r.read_record(
                         n, "struct TranscriptionPathBody", kFields,
                         [&](std::size_t, const json::Node& v) -> Result<void> {
                           LV_ASSIGN_OR_RETURN(out.file_path, r.read_string(v), "file_path");
                           return {};
                         },
                         [](std::size_t) {}),
                     "");
  return out;
}

TEST(RequestBody, json_records_answer_with_the_status_and_text_of_each_failure) {
  struct Case {
    std::string body;
    int status;  // 0: read
    std::string text;
  };
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string fit = "Failed to deserialize the JSON body into the target type: ";
  const Case cases[] = {
      {R"({"file_path": "a"})", 0, "a"},
      {R"(["a"])", 0, "a"},
      {"{\"file_path\": \"a\"} \r\n\t", 0, "a"},
      {R"({"file_path": "a"} and more text)", 400, parse + "trailing characters at line 1 column 20"},
      {R"({"file_path": "a"}{"file_path": "b"})", 400, parse + "trailing characters at line 1 column 19"},
      {"{\"file_path\": \"a\"}\n\"b\"", 400, parse + "trailing characters at line 2 column 1"},
      {std::string("{\"file_path\": \"a\"}\0", 19), 400, parse + "trailing characters at line 1 column 19"},
      {R"({"file_path": "a", "other": [1, {"x": null}], "other": 2})", 0, "a"},
      {"{}", 422, fit + "missing field `file_path` at line 1 column 2"},
      {"", 400, parse + "EOF while parsing a value at line 1 column 0"},
      {R"({"file_path": 5})", 422,
       fit + "file_path: invalid type: integer `5`, expected a string at line 1 column "},
      {"[]", 422,
       fit + "invalid length 0, expected struct TranscriptionPathBody with 1 element at line 1 column 2"},
      {R"(["a","b"])", 400, parse + "trailing characters at line 1 column "},
      {"null", 422, fit + "invalid type: null, expected struct TranscriptionPathBody at line 1 column 4"},
      {"\xEF\xBB\xBF{}", 400, parse + "expected value at line 1 column 1"},
      {R"({"file_path": "a", "file_path": "b"})", 422,
       fit + "duplicate field `file_path` at line 1 column 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_json_record<PathBody>(c.body, read_path_body);
    if (c.status == 0) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(read->file_path, c.text);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().status, c.status);
      // Where the reader places a fault is the reader's own rule: texts ending in
      // "column " are compared up to it.
      if (c.text.ends_with("column "))
        EXPECT_TRUE(read.error().text.starts_with(c.text)) << read.error().text;
      else
        EXPECT_EQ(read.error().text, c.text);
    }
  }
}

TEST(RequestBody, query_strings_decode_and_their_failures_are_400) {
  auto pairs = parse_query_pairs("a=1&b=x+y%21&&c&d=%zz");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "x y!"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"d", "%zz"}));

  auto refused = read_query_record<int>(
      "n=x", [](const QueryPairs&) -> Result<int> { return fail("invalid digit found in string"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().text, "Failed to deserialize query string: invalid digit found in string");
}


TEST(RequestBody, multipart_boundary_comes_only_from_a_form_data_content_type) {
  const std::string too_long = "multipart/form-data; boundary=\"" + std::string(71, 'x') + "\"";
  const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; boundary=x-1", "x-1"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"unclosed", std::nullopt},
      {too_long, std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/octet-stream", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, boundary] : cases) {
    SCOPED_TRACE(header ? std::string(*header) : "<none>");
    EXPECT_EQ(multipart_boundary(header), boundary);
  }
}

TEST(RequestBody, multipart_forms_split_into_parts_and_broken_ones_are_400) {
  const std::string ok_body =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"ext\"\r\n"
      "\r\n"
      "wav\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"../../x \\\"q\\\".wav\"\r\n"
      "Content-Type: audio/wav\r\n"
      "\r\n"
      "RIFF\r\n-XyZ\r\n--XY\r\nmore"
      "\r\n--XyZ--\r\nepilogue";
  const std::string& body = ok_body;
  auto parts = parse_multipart_form(body, "XyZ");
  ASSERT_TRUE(parts.has_value()) << parts.error().text;
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "ext");
  EXPECT_FALSE((*parts)[0].filename.has_value());
  EXPECT_EQ((*parts)[0].data, "wav");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "../../x \"q\".wav");
  EXPECT_EQ((*parts)[1].content_type, "audio/wav");
  EXPECT_EQ((*parts)[1].data, "RIFF\r\n-XyZ\r\n--XY\r\nmore");

  const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  struct Case {
    std::string body;
    std::string detail;  // empty: read
  };
  const Case cases[] = {
      {"--B--", ""},                                   // a form without parts
      {"--B\r\n" + part + "--B--", ""},                // boundary at the very start
      {"--B  \r\n" + part + "--B--\r\n", ""},          // padding after a boundary
      {"", "no opening boundary"},
      {"no boundary here", "no opening boundary"},
      {"--B\r\n" + part, "no closing boundary"},
      {"--B\r\n" + part + "--Bx", "a boundary line is broken"},
      {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n", "part headers do not end"},
      {"--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--B--", "a part is not form-data"},
      {"--B\r\nContent-Disposition: form-data\r\n\r\nv\r\n--B--", "a part has no form-data name"},
      {"--B\r\n\r\nv\r\n--B--", "a part has no form-data name"},
      {"--B\r\nno colon\r\n\r\nv\r\n--B--", "a part header line is broken"},
      {"--B\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--B--",
       "a part's Content-Disposition is broken"},
      {"--B\r\nX-Long: " + std::string(9000, 'h') + "\r\n\r\nv\r\n--B--", "part headers are too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto read = parse_multipart_form(c.body, "B");
    if (c.detail.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error().text;
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().status, 400);
      EXPECT_EQ(read.error().text, "Failed to parse the request body as multipart/form-data: " + c.detail);
    }
  }

  // More parts than the limit allows.
  std::string many;
  for (int i = 0; i < 5; ++i) many += "--B\r\n" + part;
  many += "--B--";
  EXPECT_TRUE(parse_multipart_form(many, "B", FormLimits{5, 8192}).has_value());
  auto refused = parse_multipart_form(many, "B", FormLimits{4, 8192});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Failed to parse the request body as multipart/form-data: more than 4 parts");
}

TEST(RequestBody, a_multipart_body_over_the_limit_is_refused_before_it_is_parsed) {
  // The size limit is the body reader's: a form is read with read_limited_body first.
  std::string form = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" +
                     std::string(5000, 'x') + "\r\n--B--";
  StringBody over(form, form.size());
  auto read = read_limited_body(over, 4096);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().status, 413);
  StringBody within(form, form.size());
  auto bytes = read_limited_body(within, form.size());
  ASSERT_TRUE(bytes.has_value());
  auto parts = parse_multipart_form(*bytes, "B");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ((*parts)[0].data.size(), 5000u);
}

}  // namespace
}  // namespace lumvale::daemon
