#include "core-lib/cli/command_line.h"

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <limits>
#include <type_traits>

namespace lumvale::cli {

namespace {

constexpr std::string_view kCommandName = "scribbet";

// --- texts that are built from parts ---

// Pads `usage` with blanks to `width` characters (counted as code points, the usages
// hold "…").
std::string padded(std::string_view usage, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : usage)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(usage);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string tool_long_description() {
  static constexpr std::pair<std::string_view, std::string_view> kUsages[] = {
      {"tool", "list every tool"},
      {"tool help <name>", "what it does and the arguments it takes"},
      {"tool <name> key=value …", "call it"},
      {"tool <name> @args.json", "call it with a JSON object from a file (for prose)"},
      {"tool <name> '{\"k\": \"v\"}'", "or one JSON object; `-` reads one from stdin"},
  };
  std::string usages;
  for (const auto& [usage, what] : kUsages) {
    if (!usages.empty()) usages += ' ';
    usages += padded(usage, 27);
    usages += what;
  }
  return "Call one of the app's tools — the same ones the MCP server offers.\n\n" + usages +
         "\n\nThis is how agent sessions in a vault use the app: vaults carry no MCP config, so no session "
         "pays "
         "for a server and its schemas up front.";
}

std::string app_description() {
  return "The app, seen from any Claude Code session (the brand skills use these): " +
         padded("app status", 24) +
         "JSON: where the app is, whether it serves this vault, first run's state " +
         padded("app start", 24) + "start the app and wait until it is ready; prints the same JSON " +
         padded("app first-answer @FILE", 24) +
         "answer the app's first question with the person's words (or the text itself)";
}

constexpr std::string_view kGeocodeShort =
    "Reverse geocode coordinates (JSON array of {latitude, longitude} on stdin) → JSON array of results on "
    "stdout";

std::string geocode_long_description() {
  return std::string(kGeocodeShort) +
         ".\n\n"
         "⛔ **This exists because `CLGeocoder` delivers its completion handler on the MAIN QUEUE and nothing "
         "else.** The daemon's main thread runs its async runtime, so every in-process call waited out its "
         "full "
         "ten-second timeout and returned \"Geocoding timed out\", for as long as the geocoding worker has "
         "existed. "
         "Measured 2026-09-05 on the operator's Mac: 129,533 LV photos with GPS and 289 with a locality, "
         "136,342 "
         "Penroy photos with GPS and **zero**, 716 and 4,110 timeouts in the two daemon logs, not one "
         "success.\n\n"
         "Four ways of avoiding a subprocess were tested and none works: pumping the calling thread's run "
         "loop, "
         "keeping that loop alive with a `Port`, dispatching to a background queue, and async/await (whose "
         "continuation resumes from the same main-queue callback). A process whose main thread we own is the "
         "only "
         "arrangement, and this binary is already signed and bundled — so it costs no new helper. Same "
         "reasoning "
         "as `fetch-cloud-ids` above.";
}

constexpr std::string_view kPhotosProbeShort =
    "Print this process's view of the photo library as JSON: the authorization word AND a real "
    "`PHAsset.fetchAssets` count";

std::string photos_probe_long_description() {
  return std::string(kPhotosProbeShort) +
         ".\n\n"
         "**A fresh process reads TCC afresh, which is the entire point.** The daemon asks PhotoKit at "
         "startup "
         "and, if the answer is no, is answered `denied` for the rest of its life even after the grant lands "
         "(measured 2026-09-21; see `PhotosGrantHandoff`). Spawned as a child of the daemon this inherits "
         "the "
         "app's grant — the same attribution the shipping `fetch_local_ids` helper relies on — so it can say "
         "what "
         "the truth is while its parent cannot.";
}

// --- whole numbers: decimal only, with an optional sign, inside the type's range ---

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  if constexpr (std::is_unsigned_v<T>) {
    // "-0" is zero; any other negative value is out of range.
    if (negative) {
      if (text.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
      return T{0};
    }
  }
  T value{};
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

// CLI11's own integer reading takes C's base prefixes ("010" is 8, "0x10" is 16); this
// one reads the decimal text only and names the range in its message.
template <class T>
CLI::Validator decimal() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_decimal<T>(text)) return {};
        return "Value " + text + " is not a whole number from " +
               std::to_string(std::numeric_limits<T>::min()) + " to " +
               std::to_string(std::numeric_limits<T>::max());
      },
      "", "decimal");
}

// --- building the definition ---

struct Builder {
  HelpForm form;

  CLI::App* sub(CLI::App& app, std::string_view name, std::string short_text, std::string long_text = {},
                bool hidden = false) const {
    const std::string& text = form == HelpForm::long_form && !long_text.empty() ? long_text : short_text;
    CLI::App* s = app.add_subcommand(std::string(name), text);
    if (hidden) s->group("");
    return s;
  }

  static CLI::Option* flag(CLI::App* s, std::string_view names, const std::string& help) {
    return s->add_flag(std::string(names), help)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
  }

  static CLI::Option* value(CLI::App* s, std::string_view names, std::string_view value_name,
                            std::string help) {
    return s->add_option(std::string(names), CLI::callback_t{}, std::move(help), false)
        ->type_name(std::string(value_name))
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  static CLI::Option* positional(CLI::App* s, std::string_view value_name, std::string help) {
    return s->add_option(std::string(value_name), CLI::callback_t{}, std::move(help), false)->type_name("");
  }
};

// --- reading the matches ---

const CLI::Option* option(const CLI::App& sub, std::string_view name) {
  const CLI::Option* opt = sub.get_option_no_throw(std::string(name));
  LV_ASSERT(opt != nullptr, "every option read is one the definition declares");
  return opt;
}

bool flag_of(const CLI::App& sub, std::string_view name) { return option(sub, name)->count() > 0; }

std::optional<std::string> optional_text(const CLI::App& sub, std::string_view name) {
  const CLI::Option* opt = option(sub, name);
  if (!opt->results().empty()) return opt->results().back();
  if (!opt->get_default_str().empty()) return opt->get_default_str();
  return std::nullopt;
}

Result<std::string> text_of(const CLI::App& sub, std::string_view name) {
  auto value = optional_text(sub, name);
  if (!value) return fail("the argument '" + std::string(name) + "' was not given a value");
  return std::move(*value);
}

template <class T>
Result<std::optional<T>> optional_number(const CLI::App& sub, std::string_view name) {
  auto text = optional_text(sub, name);
  if (!text) return std::optional<T>();
  auto value = parse_decimal<T>(*text);
  if (!value) return fail("invalid value '" + *text + "' for '" + std::string(name) + "'");
  return std::optional<T>(*value);
}

template <class T>
Result<T> number_of(const CLI::App& sub, std::string_view name) {
  LV_ASSIGN_OR_RETURN(std::optional<T> value, optional_number<T>(sub, name), "");
  if (!value) return fail("the argument '" + std::string(name) + "' was not given a value");
  return *value;
}

std::optional<std::filesystem::path> optional_path(const CLI::App& sub, std::string_view name) {
  auto text = optional_text(sub, name);
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

Result<std::filesystem::path> path_of(const CLI::App& sub, std::string_view name) {
  LV_ASSIGN_OR_RETURN(std::string text, text_of(sub, name), "");
  return std::filesystem::path(std::move(text));
}

// A list option: every value given (already split at the delimiter), else its default
// split the same way.
std::vector<std::string> list_of(const CLI::App& sub, std::string_view name, char delimiter) {
  const CLI::Option* opt = option(sub, name);
  if (!opt->results().empty()) return opt->results();
  std::vector<std::string> out;
  const std::string defaults = opt->get_default_str();
  std::string_view rest = defaults;
  while (!rest.empty()) {
    auto cut = rest.find(delimiter);
    out.emplace_back(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  return out;
}

using CommandReader = Result<CliCommand> (*)(const CLI::App&);

// One reader per sub-command, in the order of CliCommand's alternatives.
constexpr std::array<CommandReader, kSubcommandCount> kReaders = {
    +[](const CLI::App& s) -> Result<CliCommand> {
      Transcribe t;
      LV_ASSIGN_OR_RETURN(t.input, path_of(s, "FILE"), "");
      t.output = optional_path(s, "--output");
      LV_ASSIGN_OR_RETURN(t.language, text_of(s, "--language"), "");
      t.translate = flag_of(s, "--translate");
      LV_ASSIGN_OR_RETURN(t.model, text_of(s, "--model"), "");
      t.text_only = flag_of(s, "--text-only");
      return CliCommand(std::move(t));
    },
    +[](const CLI::App& s) -> Result<CliCommand> {
      ExportProgress e;
      e.path = optional_path(s, "PATH");
      LV_ASSIGN_OR_RETURN(e.output, path_of(s, "--output"), "");
      e.assets = list_of(s, "--assets", ',');
      return CliCommand(std::move(e));
    },
    +[](const CLI::App& s) -> Result<CliCommand> {
      return CliCommand(ParseTimeLogs{optional_path(s, "PATH"), flag_of(s, "--force")});
    },
    +[](const CLI::App& s) -> Result<CliCommand> { return CliCommand(Stats{flag_of(s, "--json")}); },
    +[](const CLI::App& s) -> Result<CliCommand> {
      Caption c;
      LV_ASSIGN_OR_RETURN(c.input, path_of(s, "FILE"), "");
      LV_ASSIGN_OR_RETURN(c.model, text_of(s, "--model"), "");
      LV_ASSIGN_OR_RETURN(c.prompt, text_of(s, "--prompt"), "");
      return CliCommand(std::move(c));
    },
    +[](const CLI::App&) -> Result<CliCommand> { return CliCommand(McpServer{}); },
    +[](const CLI::App& s) -> Result<CliCommand> {
      InstallEngine i;
      LV_ASSIGN_OR_RETURN(i.engine, text_of(s, "ENGINE"), "");
      return CliCommand(std::move(i));
    },
    +[](const CLI::App& s) -> Result<CliCommand> { return CliCommand(Tool{s.remaining()}); },
    +[](const CLI::App& s) -> Result<CliCommand> {
      App a;
      LV_ASSIGN_OR_RETURN(a.action, text_of(s, "ACTION"), "");
      a.arg = optional_text(s, "ARG");
      return CliCommand(std::move(a));
    },
    +[](const CLI::App& s) -> Result<CliCommand> {
      Listen l;
      l.prompt = optional_text(s, "--prompt");
      l.language = optional_text(s, "--language");
      LV_ASSIGN_OR_RETURN(l.max_minutes, optional_number<std::uint64_t>(s, "--max"), "");
      l.no_keep = flag_of(s, "--no-keep");
      l.json = flag_of(s, "--json");
      return CliCommand(std::move(l));
    },
    +[](const CLI::App& s) -> Result<CliCommand> {
      Daemon d;
      d.once = flag_of(s, "--once");
      LV_ASSIGN_OR_RETURN(d.port, number_of<std::uint16_t>(s, "--port"), "");
      d.force_migrate = flag_of(s, "--force-migrate");
      LV_ASSIGN_OR_RETURN(d.idle_shutdown, optional_number<std::uint64_t>(s, "--idle-shutdown"), "");
      return CliCommand(d);
    },
    +[](const CLI::App&) -> Result<CliCommand> { return CliCommand(FetchCloudIds{}); },
    +[](const CLI::App& s) -> Result<CliCommand> {
      GeocodeBatch g;
      LV_ASSIGN_OR_RETURN(g.pacing_millis, number_of<std::int32_t>(s, "--pacing-millis"), "");
      return CliCommand(g);
    },
    +[](const CLI::App&) -> Result<CliCommand> { return CliCommand(NeverReadHook{}); },
    +[](const CLI::App&) -> Result<CliCommand> { return CliCommand(RoundRefusedHook{}); },
    +[](const CLI::App&) -> Result<CliCommand> { return CliCommand(MacToolHook{}); },
    +[](const CLI::App& s) -> Result<CliCommand> {
      return CliCommand(PhotosProbe{flag_of(s, "--with-data")});
    },
};

std::optional<std::size_t> subcommand_index(std::string_view name) {
  for (std::size_t i = 0; i < kSubcommandCount; ++i)
    if (kSubcommandNames[i] == name) return i;
  return std::nullopt;
}

std::string help_of(std::string_view program, std::optional<std::string_view> sub, HelpForm form) {
  // The top level has no long form, and its list of sub-commands always shows their
  // short descriptions.
  if (!sub) return cli_command(program, HelpForm::short_form)->help();
  auto app = cli_command(program, form);
  return app->get_subcommand(std::string(*sub))->help(std::string(program));
}

// The innermost sub-command that the parser selected, if any.
const CLI::App* selected_subcommand(const CLI::App& app) {
  auto subs = app.get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

std::string usage_error(const CLI::App& app, std::string_view program, std::string_view message) {
  CLI::Formatter formatter;
  std::string name(program);
  const CLI::App* target = &app;
  if (const CLI::App* sub = selected_subcommand(app)) {
    target = sub;
    name += " " + sub->get_name();
  }
  return "error: " + std::string(message) + "\n\n" + formatter.make_usage(target, name) +
         "\nFor more information, try '--help'.\n";
}

}  // namespace

std::string_view subcommand_name(const CliCommand& command) { return kSubcommandNames[command.index()]; }

std::string version_text() { return std::string(LV_VERSION) + " (" + LV_GIT_COMMIT + " " + LV_GIT_REF + ")"; }

std::unique_ptr<CLI::App> cli_command(std::string_view program, HelpForm form) {
  auto app = std::make_unique<CLI::App>("Scribbet CLI - Transcribe audio/video files", std::string(program));
  // Sub-commands copy the help flags of their parent when they are added, so these
  // come first; the version flag stays the top level's own.
  app->set_help_flag("-h", "Print help");
  app->set_help_all_flag("--help", "Print help (the long form where there is one)");
  app->set_version_flag("-V,--version", std::string(kCommandName) + " " + version_text(), "Print version");
  app->require_subcommand(0, 1);

  const Builder b{form};
  using B = Builder;

  auto* transcribe =
      b.sub(*app, "transcribe", "Transcribe audio or video file (M4A, WAV, MP3, MOV, MP4, etc.)");
  B::positional(transcribe, "FILE", "Path to audio or video file")->required();
  B::value(transcribe, "-o,--output", "FILE", "Output file (default: stdout)");
  B::value(transcribe, "-l,--language", "LANGUAGE", "Language code (e.g., en, sv, auto)")
      ->default_str("auto");
  B::flag(transcribe, "-t,--translate", "Translate to English");
  B::value(transcribe, "-m,--model", "MODEL",
           "Whisper model variant (tiny, base, small, medium, large-v3, large-v3-turbo)")
      ->default_str("large-v3-turbo");
  B::flag(
      transcribe, "--text-only",
      "Print the transcript only — run whisper in-process and do NOT import the media + transcript into your "
      "library. The default (without this flag) routes through the daemon so the recording lands in your "
      "registry and shows progress in the app");

  auto* export_progress =
      b.sub(*app, "export-progress", "Export Progress Through Time data to JSON for debugging");
  B::positional(export_progress, "PATH", "Path to Lumvale folder (uses config if not provided)");
  B::value(export_progress, "-o,--output", "FILE", "Output JSON file path")->required();
  B::value(export_progress, "-a,--assets", "ASSETS", "Asset types to include (photos, voicememos, journal)")
      ->delimiter(',')
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->default_str("photos,voicememos,journal");

  auto* parse_time_logs =
      b.sub(*app, "parse-time-logs", "Parse all time log source files and generate data.json files");
  B::positional(parse_time_logs, "PATH", "Path to Lumvale folder (uses config if not provided)");
  B::flag(parse_time_logs, "-f,--force", "Force re-parse all files (ignore hash cache)");

  auto* stats = b.sub(*app, "stats", "Show registry index statistics (SQLite diagnostic)");
  B::flag(stats, "--json", "Output as JSON instead of human-readable");

  auto* caption =
      b.sub(*app, "caption", "Generate a caption for an image using the vision language model (via Ollama)");
  B::positional(caption, "FILE", "Path to image file (PNG, JPG, etc.)")->required();
  B::value(caption, "-m,--model", "MODEL", "VLM model to use")->default_str("moondream:1.8b");
  B::value(caption, "-p,--prompt", "PROMPT", "Custom prompt for the model")
      ->default_str("Describe this image in detail.");

  b.sub(*app, "mcp-server", "Start MCP (Model Context Protocol) server for Claude Code integration");

  auto* install_engine =
      b.sub(*app, "install-engine",
            "Install an agent engine for this app: `install-engine codex` fetches the app's own "
            "Node.js if this computer has none, then installs Codex into it. What first run's "
            "install step runs",
            {}, /*hidden=*/true);
  B::positional(install_engine, "ENGINE", "")->required();

  auto* tool = b.sub(*app, "tool", "Call one of the app's tools — the same ones the MCP server offers",
                     tool_long_description());
  // Everything after `tool` is the tool's, options included, and is passed on as given.
  tool->prefix_command();

  auto* app_sub = b.sub(*app, "app", app_description());
  B::positional(app_sub, "ACTION", "")->required();
  B::positional(app_sub, "ARG", "");

  auto* listen =
      b.sub(*app, "listen",
            "Ask the person to answer by voice, and print what they said (Scribbet 0.7). The app opens "
            "a small recording panel showing the prompt; they talk, then press Done. Prints nothing "
            "while waiting, so a background run's output is only the answer. Exit 0 with the "
            "transcript, 1 when they cancelled, 2 when it could not ask or transcribe");
  B::value(listen, "--prompt", "PROMPT", "What you are asking them, shown on the panel");
  B::value(listen, "--language", "LANGUAGE", "Whisper language code (default: detected per recording)");
  B::value(listen, "--max", "MINUTES", "Stop recording by itself after this many minutes (default: no limit)")
      ->check(decimal<std::uint64_t>());
  B::flag(listen, "--no-keep", "Throw the recording away once transcribed (default: keep it in the library)");
  B::flag(listen, "--json", "Print the whole request as JSON (state, text, duration, the recording's path)");

  auto* daemon =
      b.sub(*app, "daemon",
            "Run as a background daemon: index registry, watch for file changes, run dreamer sessions. "
            "Does not start the GUI — for headless servers or background processing. Exposes an HTTP "
            "API for status, progress (SSE), and control");
  B::flag(daemon, "--once",
          "Run once (index + generate entities) then exit, instead of watching continuously");
  B::value(
      daemon, "--port", "PORT",
      "HTTP API port. 0 (default) selects the brand-aware default — 21436 for Lumvale, 21437 for Scribbet — "
      "and falls back to an OS-assigned port if that's already busy. Pass an explicit value to bind exactly "
      "that port (no fallback)")
      ->check(decimal<std::uint16_t>())
      ->default_str("0");
  B::flag(
      daemon, "--force-migrate",
      "Run all pending migrations with auto-chosen defaults and exit. Primary folder: "
      "highest-enrichment-score. Identity: active or \"personal\". Intended for headless/CI use; interactive "
      "users should run the wizard from the app");
  B::value(
      daemon, "--idle-shutdown", "IDLE_SHUTDOWN",
      "Self-reap after N seconds of being idle: no jobs in-flight/queued AND no `/progress` SSE subscribers. "
      "For ephemeral CLI-spawned daemons — an app that adopts the daemon opens a persistent SSE "
      "subscription, "
      "which keeps it alive. Omit to never self-reap (the default for app-spawned daemons)")
      ->check(decimal<std::uint64_t>());

  b.sub(*app, "fetch-cloud-ids",
        "Fetch PHCloudIdentifiers for a list of local identifiers (JSON array on stdin) Returns JSON dict "
        "mapping "
        "local_id → cloud_id on stdout. Runs as a child process to work around a limitation of macOS 26 and "
        "later, "
        "where calling the photo library in-process does not work");

  auto* geocode = b.sub(*app, "geocode-batch", std::string(kGeocodeShort), geocode_long_description());
  B::value(
      geocode, "--pacing-millis", "PACING_MILLIS",
      "Milliseconds between calls. Apple's limit was measured at 50 calls in 4.4s before `kCLErrorDomain "
      "error 2`, clearing within five seconds — a burst limiter, which a small gap sidesteps")
      ->check(decimal<std::int32_t>())
      ->default_str("120");

  b.sub(*app, "never-read-hook",
        "Claude Code's PreToolUse hook for a map vault: refuses a shell, Glob or Grep call that opens a "
        "protected "
        "home folder or looks through the home folder (`services::home_guard`). Reads the hook's JSON on "
        "stdin. "
        "The name predates the guard and stays: 0.1.1 vaults call it",
        {}, /*hidden=*/true);
  b.sub(
      *app, "round-refused-hook",
      "The unattended round's `PermissionRequest` hook runs this before it prints its deny: it records what "
      "the "
      "round tried, so the app can ask the person on a card whether rounds may do it from now on "
      "(`services::round_permissions`). Reads the hook's JSON on stdin, writes nothing to stdout, and always "
      "exits 0: the hook's own `echo` prints the deny whatever happens here",
      {}, /*hidden=*/true);
  b.sub(*app, "mac-tool-hook",
        "Every session's shell hook on a Mac (`PreToolUse` and `PostToolUse`): asks the person on a card "
        "before "
        "macOS asks whether the app may send Apple Events to another app, says why when macOS refused, and "
        "keeps "
        "Chrome from running as part of the app (`services::mac_automation`). Reads the hook's JSON on stdin "
        "and "
        "prints a decision only when it has one",
        {}, /*hidden=*/true);

  auto* photos_probe =
      b.sub(*app, "photos-probe", std::string(kPhotosProbeShort), photos_probe_long_description());
  B::flag(photos_probe, "--with-data",
          form == HelpForm::long_form ? "Also perform a real `PHAsset.fetchAssets` count.\n\n⛔ Off by "
                                        "default: an unauthorized fetch makes "
                                        "TCC record a DENIAL, not a zero. See `grant_probe::in_process_view`."
                                      : "Also perform a real `PHAsset.fetchAssets` count");

  auto* help = app->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  B::positional(help, "COMMAND", "Print help for the subcommand(s)");

  return app;
}

Result<Cli> cli_from_arg_matches(const CLI::App& matches) {
  const CLI::App* sub = selected_subcommand(matches);
  if (sub == nullptr) return Cli{};
  auto index = subcommand_index(sub->get_name());
  if (!index) return fail("unrecognized subcommand '" + sub->get_name() + "'");
  LV_ASSIGN_OR_RETURN(CliCommand command, kReaders[*index](*sub), "");
  LV_ASSERT(command.index() == *index, "the readers follow the order of CliCommand");
  return Cli{std::move(command)};
}

std::string short_help_text(std::string_view program) {
  return help_of(program, std::nullopt, HelpForm::short_form);
}

ParseOutcome parse_command_line(std::span<const std::string> args) {
  std::string program =
      args.empty() ? std::string(kCommandName) : std::filesystem::path(args.front()).filename().string();
  if (program.empty()) program = kCommandName;
  auto app = cli_command(program);
  // CLI11 takes the arguments without the program's path, last one first.
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.rbegin(), args.rend() - 1);

  auto selected_name = [&]() -> std::optional<std::string_view> {
    const CLI::App* sub = selected_subcommand(*app);
    if (sub == nullptr) return std::nullopt;
    return sub->get_name();
  };

  try {
    app->parse(rest);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, help_of(program, selected_name(), HelpForm::short_form), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, help_of(program, selected_name(), HelpForm::long_form), {}};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, {}, usage_error(*app, program, e.what())};
  }

  if (auto name = selected_name(); name && *name == "help") {
    const CLI::App* help = selected_subcommand(*app);
    auto topic = optional_text(*help, "COMMAND");
    if (!topic) return ParseExit{0, short_help_text(program), {}};
    if (!subcommand_index(*topic) && *topic != "help")
      return ParseExit{2, {}, usage_error(*app, program, "unrecognized subcommand '" + *topic + "'")};
    return ParseExit{0, help_of(program, *topic, HelpForm::long_form), {}};
  }

  auto cli = cli_from_arg_matches(*app);
  if (!cli) return ParseExit{2, {}, usage_error(*app, program, cli.error().display())};
  return std::move(*cli);
}

}  // namespace lumvale::cli
