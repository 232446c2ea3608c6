#include "core-lib/cli/process_main.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core-lib/cli/command_line.h"
#include "core/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::cli {
namespace {

using platform::testing::ScopedEnv;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ProcessMain, pins_the_agent_config_folder_only_when_absent_and_a_claude_folder_exists) {
  testing::TempDir tmp;
  auto with_folder = tmp.mkdir("with/claude").parent_path();
  auto with_file = tmp.write("file/claude", "x").parent_path();
  auto without = tmp.mkdir("without");
  struct Case {
    std::string name;
    std::optional<std::string> claude_config_dir;
    std::optional<std::string> lv_config_dir;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"absent, folder present", std::nullopt, with_folder.string(), (with_folder / "claude").string()},
      {"present but empty", "", with_folder.string(), ""},
      {"present", "/elsewhere", with_folder.string(), "/elsewhere"},
      {"claude is a file", std::nullopt, with_file.string(), std::nullopt},
      {"no claude entry", std::nullopt, without.string(), std::nullopt},
      {"missing config folder", std::nullopt, (tmp.path() / "nope").string(), std::nullopt},
      {"no config folder", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("CLAUDE_CONFIG_DIR", c.claude_config_dir);
    env.set("LV_CONFIG_DIR", c.lv_config_dir);
    (void)pin_claude_config_dir();
    EXPECT_EQ(env_value("CLAUDE_CONFIG_DIR"), c.expected);
  }
  EXPECT_FALSE(std::filesystem::exists(without / "claude"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "nope"));
}

TEST(ProcessMain, a_child_process_sees_the_pinned_folder) {
  testing::TempDir tmp;
  auto config = tmp.mkdir("config/claude").parent_path();
  ScopedEnv env;
  env.unset("CLAUDE_CONFIG_DIR");
  env.set("LV_CONFIG_DIR", config.string());
  ASSERT_EQ(pin_claude_config_dir(), config / "claude");
  auto printenv = platform::find_on_path("printenv");
  ASSERT_TRUE(printenv);
  const std::vector<std::string> args{"CLAUDE_CONFIG_DIR"};
  auto run = platform::run_process(*printenv, args);
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, (config / "claude").string() + "\n");
}

TEST(ProcessMain, claude_dir_follows_links) {
  testing::TempDir tmp;
  auto real = tmp.mkdir("real");
  auto config = tmp.mkdir("config");
  std::filesystem::create_directory_symlink(real, config / "claude");
  EXPECT_EQ(claude_dir_under_config_dir(config), config / "claude");
  std::filesystem::create_directory_symlink(tmp.path() / "gone", tmp.mkdir("dangling") / "claude");
  EXPECT_EQ(claude_dir_under_config_dir(tmp.path() / "dangling"), std::nullopt);
}

TEST(ProcessMain, a_failure_is_one_line_with_its_causes_outermost_first) {
  Error error =
      Error("disk full").add_context("Failed to write config file").add_context("Failed to save settings");
  EXPECT_EQ(failure_line(error), "Error: Failed to save settings: Failed to write config file: disk full\n");
  EXPECT_EQ(failure_line(Error("stats is not available yet")), "Error: stats is not available yet\n");
}

// The built program, beside this test binary in bin/.
std::optional<std::filesystem::path> daemon_binary() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto program = self.parent_path() / "lumvale_daemon";
  if (!std::filesystem::exists(program, ec)) return std::nullopt;
  return program;
}

TEST(ProcessMain, the_built_program_sets_its_exit_status_and_streams) {
  auto program = daemon_binary();
  if (!program) GTEST_SKIP() << "lumvale_daemon is not built beside the test binary";
  testing::TempDir tmp;
  ScopedEnv env;
  // No agent config folder may be created or touched for a person.
  env.set("LV_CONFIG_DIR", tmp.path().string());
  env.set("HOME", tmp.path().string());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, or "*help*" for the top-level help
    std::string err;  // exact, or "*usage*" for any usage error
  };
  const Case cases[] = {
      {{}, 0, "*help*", ""},
      {{"--version"}, 0, "scribbet " + version_text() + "\n", ""},
      {{"nosuch"}, 2, "", "*usage*"},
      {{"daemon", "--port", "65536"}, 2, "", "*usage*"},
      {{"stats", "--json"}, 1, "", "Error: stats is not available yet\n"},
      {{"tool", "search", "--limit", "5"}, 1, "", "Error: tool is not available yet\n"},
      {{"photos-probe"},
       0,
       "{\"status\":\"unsupported_on_windows\",\"granted\":false,\"photo_count\":null,"
       "\"error\":\"no photo library on this platform\"}\n",
       ""},
      // Standard input is empty here: not an array.
      {{"fetch-cloud-ids"}, 1, "", "*Invalid JSON input*"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string>& args = c.args;
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto run = platform::run_process(*program, args);
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->exit_code, c.status) << run->err;
    if (c.out == "*help*")
      EXPECT_EQ(run->out, short_help_text("lumvale_daemon"));
    else
      EXPECT_EQ(run->out, c.out);
    if (c.err == "*usage*") {
      EXPECT_NE(run->err.find("Usage: lumvale_daemon"), std::string::npos) << run->err;
    } else if (c.err == "*Invalid JSON input*") {
      EXPECT_TRUE(run->err.starts_with("Error: Invalid JSON input: ")) << run->err;
      EXPECT_TRUE(run->err.ends_with(". Expected a JSON array of strings.\n")) << run->err;
      EXPECT_EQ(std::count(run->err.begin(), run->err.end(), '\n'), 1);
    } else {
      EXPECT_EQ(run->err, c.err);
    }
  }
}

}  // namespace
}  // namespace lumvale::cli
