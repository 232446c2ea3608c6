#include "platform/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/testing/temp_dir.h"

namespace lumvale::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileRead, reads_a_regular_file_and_a_link_to_one) {
  testing::TempDir dir;
  const auto file = dir.write("a.md", "hello");
  fs::create_symlink(file, dir / "link.md");
  for (const auto& path : {file, dir / "link.md"}) {
    SCOPED_TRACE(path.native());
    auto read = read_regular_file(path, 100);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->bytes, "hello");
    EXPECT_GT(read->mtime_seconds, 0);
  }
}

TEST(FileRead, refuses_special_files_and_oversized_files_without_blocking) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.md").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.md");
  fs::create_symlink("/nonexistent", dir / "dangling.md");
  fs::create_symlink("loop.md", dir / "loop.md");
  fs::create_directory(dir / "folder.md");
  dir.write("big.md", std::string(101, 'x'));
  dir.write("exact.md", std::string(100, 'x'));
  struct Case {
    const char* name;
    const char* message;  // part of the error text; empty: read succeeds
  } cases[] = {
      {"fifo.md", "not a regular file"},  {"zero.md", "not a regular file"},
      {"dangling.md", "No such file"},    {"loop.md", "Too many levels"},
      {"folder.md", "not a regular file"}, {"big.md", "larger than 100 bytes"},
      {"exact.md", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_regular_file(dir / c.name, 100);
    if (*c.message == '\0') {
      EXPECT_TRUE(read);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().display().find(c.message), std::string::npos) << read.error().display();
  }
}

}  // namespace
}  // namespace lumvale::platform
