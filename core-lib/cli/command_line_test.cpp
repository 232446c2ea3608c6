#include "core-lib/cli/command_line.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace lumvale::cli {
namespace {

ParseOutcome parse(std::initializer_list<std::string> rest) {
  std::vector<std::string> args{"/opt/scribbet/bin/lumvale_daemon"};
  args.insert(args.end(), rest);
  return parse_command_line(args);
}

std::string joined(std::initializer_list<std::string> args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(CommandLine, reads_each_sub_command_into_its_record_with_defaults_applied) {
  struct Case {
    std::initializer_list<std::string> args;
    Cli expected;
  };
  using P = std::filesystem::path;
  const Case cases[] = {
      {{}, Cli{}},
      {{"transcribe", "a.m4a"},
       Cli{Transcribe{P("a.m4a"), std::nullopt, "auto", false, "large-v3-turbo", false}}},
      {{"transcribe", "a.m4a", "-m", "my-own-model", "-o", "out.txt", "-t", "--text-only", "--language=sv"},
       Cli{Transcribe{P("a.m4a"), P("out.txt"), "sv", true, "my-own-model", true}}},
      {{"export-progress", "--output", "o.json"},
       Cli{ExportProgress{std::nullopt, P("o.json"), {"photos", "voicememos", "journal"}}}},
      {{"export-progress", "vault", "-o", "o.json", "--assets", "photos,journal"},
       Cli{ExportProgress{P("vault"), P("o.json"), {"photos", "journal"}}}},
      {{"export-progress", "-o", "o.json", "-a", "photos", "-a", "journal"},
       Cli{ExportProgress{std::nullopt, P("o.json"), {"photos", "journal"}}}},
      {{"parse-time-logs", "-f"}, Cli{ParseTimeLogs{std::nullopt, true}}},
      {{"stats", "--json"}, Cli{Stats{true}}},
      {{"caption", "i.png"}, Cli{Caption{P("i.png"), "moondream:1.8b", "Describe this image in detail."}}},
      {{"mcp-server"}, Cli{McpServer{}}},
      {{"install-engine", "codex"}, Cli{InstallEngine{"codex"}}},
      {{"tool"}, Cli{Tool{}}},
      {{"tool", "search", "q=x", "--limit", "5"}, Cli{Tool{{"search", "q=x", "--limit", "5"}}}},
      {{"tool", "--limit", "5", "daemon", "-h"}, Cli{Tool{{"--limit", "5", "daemon", "-h"}}}},
      {{"app", "status"}, Cli{App{"status", std::nullopt}}},
      {{"app", "first-answer", "@f.txt"}, Cli{App{"first-answer", "@f.txt"}}},
      {{"listen", "--max", "5"}, Cli{Listen{std::nullopt, std::nullopt, 5, false, false}}},
      {{"listen", "--prompt", "why?", "--language", "en", "--no-keep", "--json"},
       Cli{Listen{"why?", "en", std::nullopt, true, true}}},
      {{"daemon"}, Cli{Daemon{false, 0, false, std::nullopt}}},
      {{"daemon", "--port", "0"}, Cli{Daemon{false, 0, false, std::nullopt}}},
      {{"daemon", "--port", "65535", "--once", "--force-migrate", "--idle-shutdown", "30"},
       Cli{Daemon{true, 65535, true, 30}}},
      // Decimal only: a leading zero is not octal.
      {{"daemon", "--port=010"}, Cli{Daemon{false, 10, false, std::nullopt}}},
      {{"daemon", "--idle-shutdown", "18446744073709551615"},
       Cli{Daemon{false, 0, false, std::uint64_t{18446744073709551615ull}}}},
      {{"fetch-cloud-ids"}, Cli{FetchCloudIds{}}},
      {{"geocode-batch"}, Cli{GeocodeBatch{120}}},
      {{"geocode-batch", "--pacing-millis", "-2147483648"}, Cli{GeocodeBatch{-2147483647 - 1}}},
      {{"never-read-hook"}, Cli{NeverReadHook{}}},
      {{"round-refused-hook"}, Cli{RoundRefusedHook{}}},
      {{"mac-tool-hook"}, Cli{MacToolHook{}}},
      {{"photos-probe"}, Cli{PhotosProbe{false}}},
      {{"photos-probe", "--with-data"}, Cli{PhotosProbe{true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto outcome = parse(c.args);
    const auto* exit = std::get_if<ParseExit>(&outcome);
    ASSERT_EQ(exit, nullptr) << exit->err;
    EXPECT_EQ(std::get<Cli>(outcome), c.expected);
  }
}

TEST(CommandLine, refuses_bad_command_lines_with_status_2_on_standard_error) {
  const std::initializer_list<std::string> cases[] = {
      {"nosuch"},
      {"--nosuch"},
      {"transcribe"},
      {"caption"},
      {"install-engine"},
      {"app"},
      {"export-progress"},
      {"daemon", "--port", "65536"},
      {"daemon", "--port", "-1"},
      {"daemon", "--port", "0x10"},
      {"daemon", "--port", "twelve"},
      {"daemon", "--port"},
      {"daemon", "--port", "1", "--port", "2"},
      {"daemon", "--once", "--once"},
      {"daemon", "-V"},
      {"stats", "--json=false"},
      {"listen", "--max-minutes", "5"},
      {"listen", "--max", "-5"},
      {"daemon", "--idle-shutdown", "18446744073709551616"},
      {"geocode-batch", "--pacing-millis", "2147483648"},
      {"help", "nosuch"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    auto outcome = parse(args);
    const auto* exit = std::get_if<ParseExit>(&outcome);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 2);
    EXPECT_TRUE(exit->out.empty());
    EXPECT_NE(exit->err.find("Usage: lumvale_daemon"), std::string::npos) << exit->err;
  }
}

TEST(CommandLine, version_prints_the_name_and_version_text) {
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    auto outcome = parse({flag});
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, "scribbet " + version_text() + "\n");
    EXPECT_TRUE(exit.err.empty());
  }
  EXPECT_TRUE(version_text().starts_with(std::string(LV_VERSION) + " (")) << version_text();
}

std::string help_out(std::initializer_list<std::string> args) {
  auto outcome = parse(args);
  const auto* exit = std::get_if<ParseExit>(&outcome);
  if (exit == nullptr) return "<parsed>";
  EXPECT_EQ(exit->status, 0);
  EXPECT_TRUE(exit->err.empty());
  return exit->out;
}

TEST(CommandLine, top_level_help_lists_visible_sub_commands_by_short_description) {
  std::string help = help_out({"-h"});
  EXPECT_EQ(help, short_help_text("lumvale_daemon"));
  EXPECT_EQ(help_out({"help"}), help);
  EXPECT_EQ(help_out({"--help"}), help);
  EXPECT_NE(help.find("Usage: lumvale_daemon"), std::string::npos);
  EXPECT_NE(help.find("Scribbet CLI - Transcribe audio/video files"), std::string::npos);
  for (std::string_view name : kSubcommandNames) {
    SCOPED_TRACE(name);
    bool hidden = name == "install-engine" || name == "never-read-hook" || name == "round-refused-hook" ||
                  name == "mac-tool-hook";
    bool listed = help.find("\n  " + std::string(name) + " ") != std::string::npos;
    EXPECT_EQ(listed, !hidden);
  }
  // The order of the list is the order of the sub-commands.
  EXPECT_LT(help.find("  transcribe "), help.find("  daemon "));
  EXPECT_LT(help.find("  daemon "), help.find("  photos-probe "));
  // Short forms only: the long paragraphs stay out of the list.
  EXPECT_EQ(help.find("A fresh process reads TCC afresh"), std::string::npos);
  EXPECT_EQ(help.find("list every tool"), std::string::npos);
}

TEST(CommandLine, long_help_shows_the_long_texts_and_short_help_does_not) {
  std::string short_help = help_out({"photos-probe", "-h"});
  std::string long_help = help_out({"photos-probe", "--help"});
  EXPECT_EQ(help_out({"help", "photos-probe"}), long_help);
  EXPECT_NE(short_help.find("Also perform a real `PHAsset.fetchAssets` count"), std::string::npos);
  EXPECT_EQ(short_help.find("Off by default"), std::string::npos);
  EXPECT_EQ(short_help.find("A fresh process reads TCC afresh"), std::string::npos);
  EXPECT_NE(long_help.find("**A fresh process reads TCC afresh, which is the entire point.**"),
            std::string::npos);
  EXPECT_NE(long_help.find("Also perform a real `PHAsset.fetchAssets` count."), std::string::npos);
  EXPECT_NE(
      long_help.find("⛔ Off by default: an unauthorized fetch makes TCC record a DENIAL, not a zero. See "
                     "`grant_probe::in_process_view`."),
      std::string::npos);

  std::string tool_help = help_out({"help", "tool"});
  // Each usage is padded to 27 characters ("…" is one), the five on one line.
  const std::string usages =
      "tool" + std::string(23, ' ') + "list every tool " + "tool help <name>" + std::string(11, ' ') +
      "what it does and the arguments it takes " + "tool <name> key=value …" + std::string(4, ' ') +
      "call it " + "tool <name> @args.json" + std::string(5, ' ') +
      "call it with a JSON object from a file (for prose) " + "tool <name> '{\"k\": \"v\"}'" +
      std::string(3, ' ') + "or one JSON object; `-` reads one from stdin\n\n";
  EXPECT_NE(tool_help.find("Call one of the app's tools — the same ones the MCP server offers.\n\n" + usages +
                           "This is how agent sessions in a vault use the app: vaults carry no MCP config"),
            std::string::npos)
      << tool_help;

  // A hidden sub-command still has its help.
  EXPECT_NE(help_out({"help", "install-engine"}).find("Install an agent engine for this app"),
            std::string::npos);
}

TEST(CommandLine, sub_command_help_texts_are_the_programs_own) {
  EXPECT_NE(help_out({"app", "-h"})
                .find("(the brand skills use these): app status              JSON: where the app is, whether "
                      "it serves "
                      "this vault, first run's state app start               start the app and wait until it "
                      "is ready; "
                      "prints the same JSON app first-answer @FILE  answer the app's first question"),
            std::string::npos);
  std::string daemon_help = help_out({"daemon", "--help"});
  EXPECT_NE(daemon_help.find("Identity: active or \"personal\". Intended for headless/CI use"),
            std::string::npos);
  EXPECT_NE(daemon_help.find("IDLE_SHUTDOWN"), std::string::npos);
}

TEST(CommandLine, names_each_alternative_by_its_sub_command) {
  EXPECT_EQ(subcommand_name(Daemon{}), "daemon");
  EXPECT_EQ(subcommand_name(Transcribe{}), "transcribe");
  EXPECT_EQ(subcommand_name(PhotosProbe{}), "photos-probe");
  EXPECT_EQ(subcommand_name(MacToolHook{}), "mac-tool-hook");
}

}  // namespace
}  // namespace lumvale::cli
