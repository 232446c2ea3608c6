#include "platform/known_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "platform/testing/scoped_env.h"

namespace lumvale::platform {
namespace {

using testing::ScopedEnv;
using Env = std::optional<std::string>;

constexpr const char* kXdgVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                         "XDG_STATE_HOME"};

std::string passwd_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(KnownFolders, profile_folder_is_home_or_else_the_passwd_entry) {
  struct Case {
    Env home;
    std::string expected;
  };
  const Case cases[] = {
      {"/tmp/lv-profile", "/tmp/lv-profile"},
      {"", passwd_home()},
      {std::nullopt, passwd_home()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("<unset>"));
    ScopedEnv env;
    env.set("HOME", c.home);
    auto profile = profile_folder();
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->string(), c.expected);
  }
}

TEST(KnownFolders, xdg_folders_follow_absolute_variables_and_default_below_the_profile) {
  struct Case {
    Env value;             // given to all four variables
    std::string config, data, cache, state;
  };
  const Case cases[] = {
      {"/x/y", "/x/y", "/x/y", "/x/y", "/x/y"},
      {std::nullopt, "/h/.config", "/h/.local/share", "/h/.cache", "/h/.local/state"},
      {"", "/h/.config", "/h/.local/share", "/h/.cache", "/h/.local/state"},
      {"relative/dir", "/h/.config", "/h/.local/share", "/h/.cache", "/h/.local/state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env;
    env.set("HOME", "/h");
    for (const char* name : kXdgVariables) env.set(name, c.value);
    EXPECT_EQ(roaming_app_data_folder(), std::filesystem::path(c.config));
    EXPECT_EQ(local_app_data_folder(), std::filesystem::path(c.data));
    EXPECT_EQ(cache_folder(), std::filesystem::path(c.cache));
    EXPECT_EQ(state_folder(), std::filesystem::path(c.state));
  }
}

TEST(KnownFolders, each_xdg_variable_only_moves_its_own_folder) {
  ScopedEnv env;
  env.set("HOME", "/h");
  for (const char* name : kXdgVariables) env.unset(name);
  env.set("XDG_CACHE_HOME", "/elsewhere/cache");
  EXPECT_EQ(cache_folder(), std::filesystem::path("/elsewhere/cache"));
  EXPECT_EQ(roaming_app_data_folder(), std::filesystem::path("/h/.config"));
  EXPECT_EQ(local_app_data_folder(), std::filesystem::path("/h/.local/share"));
  EXPECT_EQ(state_folder(), std::filesystem::path("/h/.local/state"));
}

TEST(KnownFolders, temp_folder_is_tmpdir_or_tmp) {
  struct Case {
    Env tmpdir;
    std::string expected;
  };
  const Case cases[] = {{"/var/tmp/lv", "/var/tmp/lv"}, {"", "/tmp"}, {std::nullopt, "/tmp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("<unset>"));
    ScopedEnv env;
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(temp_folder(), std::filesystem::path(c.expected));
  }
}

TEST(KnownFolders, current_executable_is_this_test_program) {
  auto exe = current_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "lv_platform_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

}  // namespace
}  // namespace lumvale::platform
