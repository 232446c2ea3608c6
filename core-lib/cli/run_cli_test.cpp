#include "core-lib/cli/run_cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/log.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::cli {
namespace {

using platform::testing::ScopedEnv;

TEST(RunCli, picks_the_quiet_filter_for_the_four_answering_sub_commands_only) {
  EXPECT_EQ(log_filter_for(Cli{}), kDefaultLogFilter);
  const std::pair<CliCommand, std::string_view> cases[] = {
      {Transcribe{}, kDefaultLogFilter},
      {ExportProgress{}, kDefaultLogFilter},
      {ParseTimeLogs{}, kDefaultLogFilter},
      {Stats{}, kDefaultLogFilter},
      {Caption{}, kDefaultLogFilter},
      {McpServer{}, kDefaultLogFilter},
      {InstallEngine{}, kDefaultLogFilter},
      {Tool{}, kWarnLogFilter},
      {App{}, kWarnLogFilter},
      {Listen{}, kWarnLogFilter},
      {Daemon{}, kDefaultLogFilter},
      {FetchCloudIds{}, kDefaultLogFilter},
      {GeocodeBatch{}, kDefaultLogFilter},
      {NeverReadHook{}, kDefaultLogFilter},
      {RoundRefusedHook{}, kDefaultLogFilter},
      {MacToolHook{}, kWarnLogFilter},
      {PhotosProbe{}, kDefaultLogFilter},
  };
  static_assert(std::size(cases) == kSubcommandCount);
  for (const auto& [command, filter] : cases) {
    SCOPED_TRACE(subcommand_name(command));
    EXPECT_EQ(log_filter_for(Cli{command}), filter);
  }
}

// Puts the process-wide filter back as the test binary started with it.
struct FilterRestore {
  ~FilterRestore() {
    const char* env = std::getenv("LV_LOG");
    if (env == nullptr || *env == '\0' || !log::set_filter(env)) (void)log::set_filter(kDefaultLogFilter);
  }
};

TEST(RunCli, the_environment_filter_wins_over_the_sub_commands_unless_it_does_not_parse) {
  FilterRestore restore;
  ScopedEnv env;
  using L = spdlog::level::level_enum;
  struct Case {
    std::optional<std::string> lv_log;
    std::string_view filter;
    L own;   // a module of ours
    L http;  // the HTTP server library
  };
  const Case cases[] = {
      {std::nullopt, kDefaultLogFilter, L::info, L::warn},
      {std::nullopt, kWarnLogFilter, L::warn, L::warn},
      {"debug", kWarnLogFilter, L::debug, L::debug},
      {"no-such-level", kWarnLogFilter, L::warn, L::warn},
      {"", kDefaultLogFilter, L::info, L::warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lv_log.value_or("<unset>") + " / " + std::string(c.filter));
    env.set("LV_LOG", c.lv_log);
    install_log_subscriber(c.filter);
    EXPECT_EQ(log::level_for("lumvale::cli::run_cli"), c.own);
    EXPECT_EQ(log::level_for("httplib"), c.http);
  }
}

TEST(RunCli, hands_the_daemon_its_four_options) {
  EXPECT_EQ(daemon_options(Daemon{}), (daemon::DaemonOptions{false, 0, false, std::nullopt}));
  EXPECT_EQ(daemon_options(Daemon{true, 8080, true, 30}), (daemon::DaemonOptions{true, 8080, true, 30}));
}

TEST(RunCli, returns_the_bodys_error_unchanged) {
  // Only bodies that end at once are run here; `daemon` would start the real daemon.
  for (const CliCommand& command : {CliCommand(Stats{}), CliCommand(GeocodeBatch{}), CliCommand(Caption{})}) {
    SCOPED_TRACE(subcommand_name(command));
    auto result = run_cli(Cli{command});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), std::string(subcommand_name(command)) + " is not available yet");
  }
}

TEST(RunCli, help_printing_reports_an_output_failure) {
  std::ostringstream ok;
  ASSERT_TRUE(print_help(ok, "lumvale_daemon"));
  EXPECT_EQ(ok.str(), short_help_text("lumvale_daemon"));
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(print_help(broken));
}

}  // namespace
}  // namespace lumvale::cli
