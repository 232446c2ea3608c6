#include "core-lib/daemon/setup_gate.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <set>
#include <thread>

#include "core-lib/daemon/fresh_install.h"
#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core/log.h"
#include "core/models/config/derived_values.h"

namespace lumvale::daemon {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::ostream& out_or_stderr(std::ostream* console) { return console ? *console : std::cerr; }

// Sleeps `total` in short slices; false when stop was requested meanwhile.
bool sleep_unless_stopped(const DaemonState& state, std::chrono::milliseconds total) {
  const auto until = std::chrono::steady_clock::now() + total;
  while (!state.stop_requested.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, 50ms));
  }
  return false;
}

void start_model_server_sidecar(const config::AppConfig& config, const config::AppFeatures& features,
                                DaemonState& state, std::ostream& console) {
  const bool agent_via_ollama = config.claude_backend == config::ClaudeBackend::ollama_local ||
                                config.claude_backend == config::ClaudeBackend::ollama_cloud;
  if (!features.caption_photos && !(features.claude_code && agent_via_ollama)) {
    console << fmt::format(
        "  [sidecar] ollama — not started: photo captioning is off and the AI engine ({}) does not run through "
        "Ollama; it starts on demand if that changes\n",
        config::claude_backend_variant_name(config.claude_backend));
    return;
  }
  if (const auto start = sidecar_rows().start_model_server) {
    auto started = start(state);
    if (started)
      console << fmt::format("  [sidecar] ollama — started from {}\n", started->string());
    else
      console << fmt::format("  [sidecar] ollama — failed to start: {}\n", started.error().display());
  } else {
    console << fmt::format("  [sidecar] ollama — {}\n", kNotInThisBuild);
  }
  if (features.caption_photos && config.vlm_backend == config::VlmBackend::lantrel)
    console << "  [sidecar] lantrel — vlm_backend==lantrel but not Apple Silicon; expecting upgrade migration to flip "
               "to ollama on next launch\n";
}

const WorkerRow* find_worker_row(std::string_view name) {
  for (const WorkerRow& row : worker_rows())
    if (row.name == name) return &row;
  if (name == resource_monitor_row().name) return &resource_monitor_row();
  return nullptr;
}

void print_start_outcome(std::ostream& console, std::string_view name, WorkerStartOutcome outcome,
                         std::string_view started_suffix) {
  switch (outcome) {
    case WorkerStartOutcome::started:
      console << fmt::format("  [worker] {} — started{}\n", name, started_suffix);
      break;
    case WorkerStartOutcome::not_on_this_platform:
      console << fmt::format("  [worker] {} — not available on this platform\n", name);
      break;
    case WorkerStartOutcome::not_in_this_build:
      console << fmt::format("  [worker] {} — {}\n", name, kNotInThisBuild);
      break;
  }
}

}  // namespace

std::vector<std::pair<std::string_view, bool>> daemon_worker_names(const config::AppFeatures& features) {
  std::vector<std::pair<std::string_view, bool>> out;
  for (const WorkerRow& row : worker_rows()) out.emplace_back(row.name, row.enabled && row.enabled(features));
  return out;
}

NamedWorkerStart spawn_named_worker(const WorkerContext& context, std::string_view name) {
  const WorkerRow* row = find_worker_row(name);
  if (row && row->platform == WorkerPlatform::not_on_this_platform)
    return {WorkerStartOutcome::not_on_this_platform, std::nullopt};
  if (!row || !row->start) return {WorkerStartOutcome::not_in_this_build, std::nullopt};
  std::optional<WorkerHandle> handle;
  try {
    handle = row->start(context);
  } catch (const std::exception& e) {
    LV_WARN(cli_log(), "worker {} failed to start: {}", name, e.what());
  }
  if (!handle) return {WorkerStartOutcome::not_on_this_platform, std::nullopt};
  return {WorkerStartOutcome::started, std::move(handle)};
}

std::vector<WorkerHandle> start_sidecars_and_workers(const config::AppConfig& config, const fs::path& registry_folder,
                                                     const std::shared_ptr<DaemonState>& state,
                                                     const WorkersStartOptions& options) {
  std::ostream& console = out_or_stderr(options.console);
  const SidecarRows& sidecars = sidecar_rows();
  const config::AppFeatures features = config::scribbet_edition_features(config);
  const fs::path main_folder = config.lumvale_path;

  if (!config.lumvale_path.empty()) {
    if (sidecars.start_folder_keeper) sidecars.start_folder_keeper(main_folder, options.daemon_port);
    if (sidecars.scaffold_data_folder) {
      std::error_code ec;
      const bool has_notes = fs::is_directory(main_folder / "Notes", ec);
      auto scaffolded = sidecars.scaffold_data_folder(main_folder, features, config.life_domains, has_notes);
      if (!scaffolded) LV_WARN(cli_log(), "Folder scaffold failed: {}", scaffolded.error().display());
    } else {
      LV_INFO(cli_log(), "data folder scaffold: {}", kNotInThisBuild);
    }
  }

  std::string agent_cli;
  if (sidecars.find_agent_cli) {
    auto current = services::load_app_config();
    const config::AppConfig& lookup_config = current ? *current : config;
    if (auto found = sidecars.find_agent_cli(lookup_config)) agent_cli = found->string();
  } else {
    LV_INFO(cli_log(), "coding-agent program lookup: {}", kNotInThisBuild);
  }

  if (sidecars.start_session_sweeper) {
    sidecars.start_session_sweeper();
    static spdlog::logger& tmux = log::get("lumvale::integrations::claude::tmux");
    LV_INFO(tmux, "session sweeper started (poll {})", "10s");
  } else {
    LV_INFO(cli_log(), "agent-session sweeper: {}", kNotInThisBuild);
  }

  start_model_server_sidecar(config, features, *state, console);

  WorkerContext context{registry_folder, config::notes_folder(config), main_folder, agent_cli, state};
  std::vector<WorkerHandle> handles;
  std::vector<std::string> names;
  std::vector<std::string> not_in_build;
  for (const auto& [name, enabled] : daemon_worker_names(features)) {
    if (!enabled) {
      console << fmt::format("  [worker] {} — disabled\n", name);
      continue;
    }
    NamedWorkerStart start = spawn_named_worker(context, name);
    print_start_outcome(console, name, start.outcome, "");
    if (start.handle) {
      names.emplace_back(name);
      handles.push_back(std::move(*start.handle));
    } else if (start.outcome == WorkerStartOutcome::not_in_this_build) {
      not_in_build.emplace_back(name);
    }
  }
  NamedWorkerStart monitor = spawn_named_worker(context, resource_monitor_row().name);
  print_start_outcome(console, resource_monitor_row().name, monitor.outcome, "");
  if (monitor.handle) {
    names.emplace_back(resource_monitor_row().name);
    handles.push_back(std::move(*monitor.handle));
  }

  state->worker_names.set(names);
  // The workers start has run: the daemon is no longer held (whatever could start did).
  state->workers_running.store(true);
  detail::emit_workers_starting(*state->emitter);

  spawn_late_worker_enables_watch(std::move(context), std::move(names), std::move(not_in_build),
                                  options.late_enable_poll, options.console);
  return handles;
}

void spawn_late_worker_enables_watch(WorkerContext context, std::vector<std::string> started,
                                     std::vector<std::string> not_in_build, std::chrono::milliseconds poll,
                                     std::ostream* console) {
  std::thread([context = std::move(context), started = std::move(started), not_in_build = std::move(not_in_build),
               poll, console]() mutable {
    std::ostream& out = out_or_stderr(console);
    std::set<std::string, std::less<>> known(started.begin(), started.end());
    // Never started, so never reported as "already running" when disabled later.
    std::set<std::string, std::less<>> unbuilt(not_in_build.begin(), not_in_build.end());
    std::set<std::string, std::less<>> reported_disabled;
    std::vector<WorkerHandle> late;
    try {
      while (sleep_unless_stopped(*context.state, poll)) {
        auto config = services::load_app_config();
        if (!config) continue;
        for (const auto& [name, enabled] : daemon_worker_names(config::scribbet_edition_features(*config))) {
          if (unbuilt.contains(name)) continue;
          if (enabled && !known.contains(name)) {
            known.emplace(name);
            NamedWorkerStart start = spawn_named_worker(context, name);
            print_start_outcome(out, name, start.outcome, " (enabled after daemon start)");
            if (start.handle) {
              late.push_back(std::move(*start.handle));
              context.state->worker_names.with([&](std::vector<std::string>& list) { list.emplace_back(name); });
            } else if (start.outcome == WorkerStartOutcome::not_in_this_build) {
              unbuilt.emplace(name);
            }
          } else if (!enabled && known.contains(name) && !reported_disabled.contains(name)) {
            reported_disabled.emplace(name);
            out << fmt::format(
                "  [worker] {} — now disabled in config, but already running; it keeps going until the next daemon "
                "start\n",
                name);
          }
        }
      }
    } catch (const std::exception& e) {
      LV_WARN(cli_log(), "late worker watch ended: {}", e.what());
    }
  }).detach();
}

void run_demo_data_step(const config::AppConfig& config, std::string_view active_identity, DaemonState& state,
                        std::ostream& console) {
  const auto identity = std::ranges::find_if(config.identities, [&](const config::Identity& i) {
    return i.id == active_identity;
  });
  if (identity == config.identities.end() || !identity->demo_dataset_root) return;
  const DemoDataRows& rows = demo_data_rows();
  if (!rows.seed_demo_voice_memos && !rows.prune_retired_demo_photos) {
    LV_INFO(cli_log(), "demo data for {}: {}", identity->id, kNotInThisBuild);
    return;
  }
  const fs::path demo_root = *identity->demo_dataset_root;
  // Console lines are written after the lock is released.
  std::vector<std::string> lines;
  state.registry.read([&](const std::shared_ptr<services::RegistryIndex>& index) {
    if (rows.seed_demo_voice_memos) {
      auto seeded = rows.seed_demo_voice_memos(demo_root, *identity, index.get());
      if (!seeded)
        LV_WARN(cli_log(), "Demo voice seed failed: {}", seeded.error().display());
      else if (*seeded > 0)
        lines.push_back(fmt::format("Seeded {} demo voice memos\n", *seeded));
    }
    if (index && rows.prune_retired_demo_photos) {
      auto pruned = rows.prune_retired_demo_photos(demo_root, identity->id, *index);
      if (!pruned)
        LV_WARN(cli_log(), "Demo photo prune failed: {}", pruned.error().display());
      else if (*pruned > 0)
        lines.push_back(fmt::format("Pruned {} retired demo photos\n", *pruned));
    }
  });
  for (const std::string& line : lines) console << line;
}

void refresh_kept_films_on_start() {
  auto loaded = services::load_app_config();
  const config::AppConfig config = loaded ? std::move(*loaded) : config::default_app_config();
  if (config.lumvale_path.empty()) return;
  const auto record = sidecar_rows().record_kept_film_cuts;
  if (!record) {
    LV_INFO(cli_log(), "kept film cuts refresh: {}", kNotInThisBuild);
    return;
  }
  try {
    (void)record(config.lumvale_path);  // it logs its own per-film outcomes
  } catch (...) {
  }
}

bool setup_is_complete(const config::AppConfig& config, const Result<services::V4MigrationPreview>& preview,
                       const std::optional<std::string>& stored_identity) {
  if (config.lumvale_path.empty()) return false;
  if (preview && preview->needs_migration) return false;
  return stored_identity.has_value();
}

std::optional<config::AppConfig> SetupCheck::operator()() {
  services::clear_config_cache();
  auto loaded = services::load_app_config();
  config::AppConfig config = loaded ? std::move(*loaded) : config::default_app_config();
  auto identity = services::stored_active_identity_id();
  // The cheap conditions first: before onboarding nothing else matters.
  if (config.lumvale_path.empty() || !identity) return std::nullopt;

  // The v4 preview walks the vault's folders, too much to repeat every few seconds on
  // a large vault: it is taken again when config.json was replaced (a migration or the
  // wizard saved it) or once its answer is a minute old.
  std::string stamp;
  if (auto path = services::config_file_path()) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0)
      stamp = fmt::format("{}:{}:{}:{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  const auto now = std::chrono::steady_clock::now();
  if (!preview_ || stamp != stamp_ || now - taken_at_ >= kPreviewRefresh) {
    preview_.emplace(services::build_v4_migration_preview());
    stamp_ = std::move(stamp);
    taken_at_ = now;
  }
  if (!setup_is_complete(config, *preview_, identity)) return std::nullopt;
  return config;
}

std::optional<config::AppConfig> check_setup_complete() { return SetupCheck()(); }

void run_post_onboarding_gate(std::shared_ptr<DaemonState> state, SetupGateOptions options) {
  std::ostream& console = out_or_stderr(options.console);
  std::optional<config::AppConfig> config;
  SetupCheck check;
  while (!config) {
    if (!sleep_unless_stopped(*state, options.poll)) return;
    config = options.check_complete ? options.check_complete() : check();
  }

  const fs::path registry_folder = config::registry_folder(*config);
  console << "Setup gate cleared — building registry + starting workers.\n";

  if (options.build_registry) {
    options.build_registry(*state, registry_folder);
  } else {
    LV_WARN(cli_log(), "Post-onboarding index build failed: {}",
            fmt::format("the registry build step is {}", kNotInThisBuild));
  }
  if (options.entity_step) {
    options.entity_step(*state, registry_folder, services::stored_active_identity_id().value_or(""));
  }

  std::vector<WorkerHandle> handles =
      options.start_workers
          ? options.start_workers(*config, registry_folder, state)
          : start_sidecars_and_workers(*config, registry_folder, state,
                                       WorkersStartOptions{.daemon_port = options.daemon_port,
                                                           .console = options.console});
  console << fmt::format("Started {} background workers\n", handles.size());
  // Workers run detached; their handles are only dropped here.
}

void spawn_post_onboarding_gate(std::shared_ptr<DaemonState> state, SetupGateOptions options) {
  std::thread([state = std::move(state), options = std::move(options)]() mutable {
    try {
      run_post_onboarding_gate(std::move(state), std::move(options));
    } catch (const std::exception& e) {
      LV_WARN(cli_log(), "setup gate ended: {}", e.what());
    } catch (...) {
      LV_WARN(cli_log(), "setup gate ended");
    }
  }).detach();
}

}  // namespace lumvale::daemon
