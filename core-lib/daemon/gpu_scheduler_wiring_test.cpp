#include "core-lib/daemon/gpu_scheduler_wiring.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"

namespace lumvale::daemon {
namespace {

using workers::WhisperHooks;

TEST(GpuLoopWiring, default_hooks_are_complete_and_quiet_without_an_index) {
  testing::TempDir dir;
  WhisperHooks hooks = default_whisper_hooks(nullptr, dir.path(), dir.path());
  EXPECT_TRUE(hooks.load_config && hooks.features && hooks.is_model_installed && hooks.scan_pending_audio &&
              hooks.already_failed && hooks.make_speech_service && hooks.retire_speech_service &&
              hooks.process_audio_item && hooks.refresh_registry_entry && hooks.remove_registry_entry);
  EXPECT_FALSE(hooks.remove_registry_entry(dir / "voice/a.md"));  // no index open
  hooks.refresh_registry_entry(dir / "voice/a.md");               // no index: nothing to do
  EXPECT_FALSE(hooks.already_failed(dir / "voice/a.md"));
}

}  // namespace
}  // namespace lumvale::daemon
