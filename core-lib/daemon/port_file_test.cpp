#include "core-lib/daemon/port_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace lumvale::daemon {
namespace {

using lumvale::testing::LogCapture;
using lumvale::testing::read_file;
using lumvale::testing::TempDir;

TEST(PortFile, writes_only_the_digits_and_replaces_earlier_content) {
  TempDir dir;
  const auto file = dir / "state" / "daemon.port";  // the folder is created
  struct Case {
    std::uint16_t port;
    const char* bytes;
  };
  for (const Case& c : {Case{21437, "21437"}, Case{8080, "8080"}, Case{1, "1"}, Case{65535, "65535"}}) {
    SCOPED_TRACE(c.bytes);
    ASSERT_TRUE(write_port_file(file, c.port).has_value());
    EXPECT_EQ(read_file(file), c.bytes);
    EXPECT_EQ(read_port_file(file), c.port);
  }
}

TEST(PortFile, a_reader_never_finds_the_file_empty_while_it_is_rewritten) {
  TempDir dir;
  const auto file = dir / "daemon.port";
  ASSERT_TRUE(write_port_file(file, 21437).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (!read_port_file(file)) misses.fetch_add(1);
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(write_port_file(file, i % 2 ? 21437 : 21438).has_value());
  done.store(true);
  reader.join();
  EXPECT_EQ(misses.load(), 0);
}

TEST(PortFile, reading_rule) {
  TempDir dir;
  struct Case {
    const char* bytes;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"21437", 21437},
      {"21437\n", 21437},
      {"  21437  ", 21437},
      {"\t21437\r\n", 21437},
      {"+21437", 21437},
      {"65535", 65535},
      {"0", 0},
      {"65536", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"21437abc", std::nullopt},
      {"214 37", std::nullopt},
      {"0x50", std::nullopt},
      {"\xff"
       "80",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    dir.write("daemon.port", c.bytes);
    EXPECT_EQ(read_port_file(dir / "daemon.port"), c.expected);
  }
  EXPECT_EQ(read_port_file(dir / "missing.port"), std::nullopt);
  EXPECT_EQ(read_port_file(dir.path()), std::nullopt);  // a folder, not a file
}

TEST(PortFile, removal_keeps_a_file_that_names_another_port_and_deletes_anything_else) {
  TempDir dir;
  const auto file = dir / "daemon.port";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool kept;
  };
  const Case cases[] = {
      {"names another port", "21438", true},
      {"names our port", "21437", false},
      {"names our port with a newline", "21437\n", false},
      {"garbage", "not a port", false},
      {"empty", "", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.content) dir.write("daemon.port", *c.content);
    LogCapture logs;
    remove_port_file(file, 21437);
    EXPECT_EQ(std::filesystem::exists(file), c.kept);
    const bool logged = logs.has(spdlog::level::info,
                                 "Not removing daemon.port: it names port 21438 and we are 21437 — a newer "
                                 "daemon owns this vault");
    EXPECT_EQ(logged, c.kept);
    if (c.kept) {
      EXPECT_EQ(read_file(file), *c.content);
    }
  }
}

}  // namespace
}  // namespace lumvale::daemon
