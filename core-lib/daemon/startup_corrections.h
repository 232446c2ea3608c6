// The corrections the daemon applies right after its registry step: the two
// photo-address passes over the vault notes, then the configuration corrections that
// bring an older config.json in line with this build. Each step is independent: a
// failure is reported and the next step runs; none stops the start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "core-lib/daemon/startup_table.h"
#include "core/error.h"

namespace lumvale::daemon {

inline constexpr std::string_view kPhotoUrlV1 = "photo_url_v1";
inline constexpr std::string_view kPhotoUrlV2 = "photo_url_v2";
inline constexpr std::string_view kVlmBackendReseed = "v0.11_vlm_backend_reseed";
inline constexpr std::string_view kWindowsGpuTranscription = "v0.2.0_windows_gpu_transcription";
// The port photo links were written with before the daemon chose its port per start.
inline constexpr std::uint16_t kOldPhotoPort = 21435;

// Rewrites the photo links of every note under `registry_folder` from the old fixed
// port to "http://127.0.0.1:<port>/", then records `migration_id` in
// `completed_migrations`. Does nothing once the id is recorded; with port 21435 only
// records it. The id is recorded only after a pass in which every changed note was
// written; a note whose write failed is left as it was and the id stays unrecorded,
// so the next start tries again (notes already rewritten no longer match). A
// configuration that cannot be loaded ends the step without writing anything.
// One run per id at a time.
Result<void> migrate_photo_url_v1(const std::filesystem::path& registry_folder, std::string_view migration_id,
                                  std::uint16_t port, std::ostream& console);

// Clears the `cpu_only_transcription` older builds stored as their default, once.
Result<void> run_windows_gpu_transcription();

// Moves settings that need a local AI runtime back to what this edition serves
// (`claude_backend` to anthropic, `caption_photos` off). Runs at every start; saves
// only when it changed something.
Result<void> run_local_ai_only_correction();

// Runs every row of startup_correction_rows() in order, reporting each failure with
// the row's texts. Rows not in this build are skipped (logged, never recorded).
void run_startup_corrections(const std::filesystem::path& registry_folder, std::uint16_t bound_port,
                             std::ostream& console);

// Spawns every row of background_startup_task_rows() on a detached thread, in order,
// without waiting. Rows not in this build are only logged.
void spawn_background_startup_tasks();

}  // namespace lumvale::daemon
