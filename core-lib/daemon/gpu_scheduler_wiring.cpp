#include "core-lib/daemon/gpu_scheduler_wiring.h"

#include <nlohmann/json.hpp>

#include "core-lib/daemon/daemon_state.h"
#include "core-lib/integrations/whisper.h"
#include "core-lib/services/config_service.h"
#include "core-lib/services/media_paths.h"
#include "core-lib/services/registry_refresh.h"
#include "core-lib/services/registry_writes.h"
#include "core-lib/workers/asset_status_events.h"
#include "core-lib/workers/gpu_scheduler_loop.h"
#include "core-lib/workers/pending_audio.h"
#include "core-lib/workers/transcription_helpers.h"
#include "core-lib/workers/whisper_processor.h"
#include "core/models/config/derived_values.h"

namespace lumvale::daemon {

// The hooks are made of the workers' own pieces.
using namespace lumvale::workers;

namespace {

TranscriptionFailure failure_of(const integrations::TranscribeError& error) {
  using In = integrations::TranscribeError::Kind;
  using Out = TranscriptionFailure::Kind;
  Out kind = Out::Failed;
  switch (error.kind) {
    case In::Preempted: kind = Out::Preempted; break;
    case In::Timeout: kind = Out::Timeout; break;
    case In::NotApplicable: kind = Out::NotApplicable; break;
    case In::Stalled: kind = Out::Stalled; break;
    case In::NoAccess: kind = Out::NoAccess; break;
    case In::Failed: kind = Out::Failed; break;
  }
  return TranscriptionFailure{kind, error.message};
}

std::shared_ptr<services::RegistryIndex> registry_of(const std::shared_ptr<DaemonState>& state) {
  return state ? state->registry.get() : nullptr;
}

}  // namespace

WhisperHooks default_whisper_hooks(std::shared_ptr<DaemonState> state, std::filesystem::path registry_folder,
                                   std::filesystem::path vault_folder) {
  WhisperHooks hooks;
  hooks.load_config = [] { return services::load_app_config(); };
  hooks.features = [](const config::AppConfig& config) { return config::scribbet_edition_features(config); };
  hooks.is_model_installed = [](std::string_view model) { return config::is_whisper_model_installed(model); };
  hooks.scan_pending_audio = [state, registry_folder](bool app_recorded_only) -> Result<std::vector<PendingAudio>> {
    std::vector<PendingAudio> out;
    for (auto& item : scan_pending_audio(registry_folder, registry_of(state), app_recorded_only))
      out.push_back(PendingAudio{item.captured_at, std::move(item.path), item.kind == ItemKind::video,
                                 item.app_recorded});
    return out;
  };
  hooks.already_failed = [](const std::filesystem::path& path) { return was_path_warned(path); };
  hooks.make_speech_service = [state](const std::string& model) {
    auto model_path = config::whisper_model_path(model);
    auto service = std::make_shared<integrations::TranscriptionService>(
        integrations::speech_engine_handle(model, model_path ? *model_path : std::filesystem::path{}));
    // A model fetched on first use reports its download to the app.
    service->set_model_events(sink_of(state ? state->emitter : nullptr));
    return service;
  };
  hooks.retire_speech_service = [](const SpeechService& service) {
    if (service) integrations::reset_speech_engine(*service);
  };
  hooks.process_audio_item = [state, vault_folder](const AudioJob& job, const SpeechService& service,
                                                   const PreemptHandle& preempt) -> AudioJobResult {
    PendingAudioItem item{job.item.captured_at, job.item.path,
                          job.item.is_video ? ItemKind::video : ItemKind::voice_memo, job.item.app_recorded};
    AudioJobContext context;
    context.events = sink_of(state ? state->emitter : nullptr);
    context.language = job.language;
    context.translate = job.translate;
    // A memo of the system's recorder names its file inside the recordings folder;
    // only that folder (never the shared temporary folder) may hold its sound.
    if (auto recordings = services::voice_memos_recordings_folder()) context.voice_memos_folder = *recordings;
    context.answer_folder = vault_folder;
    context.preempt = preempt;
    auto outcome = process_audio_item(item, *service, context);
    if (!outcome) return AudioJobResult::failed_with(failure_of(outcome.error()));
    return AudioJobResult::succeeded(std::make_shared<const nlohmann::json>(asset_status_update_json(*outcome)));
  };
  hooks.refresh_registry_entry = [state](const std::filesystem::path& path) {
    services::refresh_registry_entry(registry_of(state), sink_of(state ? state->emitter : nullptr), path);
  };
  hooks.remove_registry_entry = [state](const std::filesystem::path& path) -> std::optional<Result<void>> {
    auto index = registry_of(state);
    if (!index) return std::nullopt;
    return services::delete_registry_item(*index, path);
  };
  return hooks;
}

}  // namespace lumvale::daemon
