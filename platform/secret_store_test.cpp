#include "platform/secret_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::platform {
namespace {

namespace fs = std::filesystem;
using lumvale::testing::read_file;
using lumvale::testing::TempDir;
using testing::ScopedEnv;

// The file store in a private home, whatever session bus the test runner has.
class SecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    reset_secret_store_for_tests();
  }
  void TearDown() override { reset_secret_store_for_tests(); }

  fs::path folder() const { return dir_ / "data" / "Pelmora"; }
  fs::path file() const { return folder() / "credentials.json"; }

  static std::optional<std::string> get(std::string_view name) {
    auto got = secret_get(name);
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got.value_or(std::nullopt);
  }
  static void put(std::string_view name, std::string_view value) {
    auto done = secret_put(name, value);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  static ino_t inode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(SecretStore, values_round_trip) {
  struct Case {
    const char* what;
    std::string name, value;
  };
  const Case cases[] = {
      {"plain", "openai_api_key", "sk-test-1234"},
      {"empty value", "empty", ""},
      {"unicode", "ключ 名前", "pässwörd ✓ 日本語 🎉"},
      {"escapes", "quote\"back\\slash", "line\nbreak\ttab \"q\" \\ / \x01\x1f"},
      {"embedded nul", "nul", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get(c.name), std::nullopt);
    put(c.name, c.value);
    EXPECT_EQ(get(c.name), c.value);
  }
  // All still there, read back from the file rather than this process's copy.
  reset_secret_store_for_tests();
  for (const auto& c : cases) EXPECT_EQ(get(c.name), c.value) << c.what;
}

TEST_F(SecretStore, replaces_and_deletes_entries) {
  put("token", "one");
  put("other", "stays");
  put("token", "two");
  EXPECT_EQ(get("token"), "two");

  ASSERT_TRUE(secret_delete("token").has_value());
  EXPECT_EQ(get("token"), std::nullopt);
  EXPECT_EQ(get("other"), "stays");
  auto again = secret_delete("token");
  EXPECT_TRUE(again.has_value()) << "deleting a missing entry succeeds";
  EXPECT_TRUE(secret_delete("never-there").has_value());
}

TEST_F(SecretStore, keeps_the_value_only_in_a_private_file) {
  const std::string value = "hunter2-very-secret-value";
  put("mail", value);

  struct stat st{};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"credentials.json", "credentials.lock"})) << "no temporary file left";

  EXPECT_NE(read_file(file()).find(value), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file() || entry.path() == file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(value), std::string::npos) << entry.path();
  }
}

TEST_F(SecretStore, storing_the_same_value_writes_nothing) {
  put("token", "same");
  ino_t before = inode_of(file());
  ASSERT_NE(before, 0u);
  put("token", "same");
  EXPECT_EQ(inode_of(file()), before);
  ASSERT_TRUE(secret_delete("absent").has_value());
  EXPECT_EQ(inode_of(file()), before);

  put("token", "changed");
  EXPECT_NE(inode_of(file()), before) << "a change replaces the file";
}

TEST_F(SecretStore, sees_changes_made_by_another_process) {
  put("token", "mine");
  EXPECT_EQ(get("token"), "mine");
  // Another program replaces the file (same size, as a stale copy could hide it).
  dir_.write("data/Pelmora/other.json", "{\"token\": \"their\"}\n");
  fs::rename(folder() / "other.json", file());
  EXPECT_EQ(get("token"), "their");

  fs::remove(file());
  EXPECT_EQ(get("token"), std::nullopt);
}

TEST_F(SecretStore, sees_a_replacement_that_keeps_size_and_modification_time) {
  // Old files are read once and then served from memory; the copy must still give
  // way to a different file that looks alike.
  const timespec an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  auto install = [&](std::string_view text) {
    auto staged = dir_.write("data/Pelmora/staged.json", text);
    ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), an_hour_ago, 0), 0);
    fs::rename(staged, file());
  };
  install("{\"token\": \"aaaa\"}");
  EXPECT_EQ(get("token"), "aaaa");
  EXPECT_EQ(get("token"), "aaaa");
  install("{\"token\": \"bbbb\"}");
  EXPECT_EQ(get("token"), "bbbb");
}

TEST_F(SecretStore, follows_the_data_folder_from_the_environment) {
  put("token", "first home");
  env_.set("XDG_DATA_HOME", (dir_ / "data2").string());
  EXPECT_EQ(get("token"), std::nullopt);
  put("token", "second home");
  EXPECT_TRUE(fs::exists(dir_ / "data2" / "Pelmora" / "credentials.json"));

  env_.unset("XDG_DATA_HOME");  // falls back below HOME
  put("token", "in home");
  EXPECT_TRUE(fs::exists(dir_ / "home" / ".local" / "share" / "Pelmora" / "credentials.json"));
}

TEST_F(SecretStore, a_damaged_file_is_reported_and_left_alone) {
  const std::string damaged[] = {"{\"token\": ", "[\"a\", \"b\"]", "{\"token\": 42}"};
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    reset_secret_store_for_tests();
    dir_.write("data/Pelmora/credentials.json", text);
    EXPECT_FALSE(secret_get("token").has_value());
    EXPECT_FALSE(secret_put("token", "new").has_value());
    EXPECT_FALSE(secret_delete("token").has_value());
    EXPECT_EQ(read_file(file()), text);
  }
}

TEST_F(SecretStore, refuses_invalid_input_without_writing) {
  EXPECT_FALSE(secret_put("", "value").has_value());
  auto bad = secret_put("token", "\xff\xfe not utf-8");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display().find("\xff"), std::string::npos) << "errors never quote a value";
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SecretStore, concurrent_writers_lose_no_entry) {
  constexpr int kWriters = 6, kEach = 8;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kEach; ++i) {
        auto done = secret_put(fmt::format("w{}-{}", w, i), fmt::format("value {} {}", w, i));
        EXPECT_TRUE(done.has_value()) << done.error().display();
      }
    });
  }
  for (auto& t : writers) t.join();
  reset_secret_store_for_tests();
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(get(fmt::format("w{}-{}", w, i)), fmt::format("value {} {}", w, i));
}

TEST_F(SecretStore, a_session_bus_that_does_not_answer_means_the_file) {
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus-here").string());
  reset_secret_store_for_tests();
  put("token", "kept in the file");
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(get("token"), "kept in the file");
}

}  // namespace
}  // namespace lumvale::platform
