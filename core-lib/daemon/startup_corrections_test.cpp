#include "core-lib/daemon/startup_corrections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "core-lib/daemon/testing/daemon_sandbox.h"
#include "core-lib/services/config_service.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace lumvale::daemon {
namespace {

namespace fs = std::filesystem;
using lumvale::testing::LogCapture;
using lumvale::testing::read_file;

bool recorded(std::string_view id) {
  services::clear_config_cache();
  auto config = services::load_app_config();
  EXPECT_TRUE(config.has_value());
  return config && std::ranges::find(config->completed_migrations, id) != config->completed_migrations.end();
}

class StartupCorrections : public testing::DaemonSandbox {
 protected:
  void save(const config::AppConfig& config) { ASSERT_TRUE(services::save_app_config(config).has_value()); }
  config::AppConfig base() {
    config::AppConfig config;
    config.lumvale_path = (dir_ / "vault").string();
    config.install_id = "test-1";
    return config;
  }
  fs::path config_file() const { return dir_ / "vault/.scribbet/config.json"; }
};

TEST_F(StartupCorrections, photo_address_pass_rewrites_old_links_once_and_records_its_id) {
  save(base());
  const fs::path registry = dir_.mkdir("vault/Registry");
  dir_.write("vault/Registry/a/both.md", "![](http://localhost:21435/p/1.jpg) ![](http://127.0.0.1:21435/p/2.jpg)");
  const std::string untouched =
      "https://localhost:21435/x http://localhost:21435 http://127.0.0.1:40123/already";
  dir_.write("vault/Registry/b/other.md", untouched);
  dir_.write("vault/Registry/b/photo.MD", "http://localhost:21435/upper");

  std::ostringstream console;
  ASSERT_TRUE(migrate_photo_url_v1(registry, kPhotoUrlV1, 40123, console).has_value());
  EXPECT_EQ(console.str(),
            "Registry migration [photo_url_v1]: rewriting :21435 → :40123 photo URLs…\n"
            "Registry migration [photo_url_v1]: scanned 2 .md files, rewrote 1\n");
  EXPECT_EQ(read_file(registry / "a/both.md"), "![](http://127.0.0.1:40123/p/1.jpg) ![](http://127.0.0.1:40123/p/2.jpg)");
  EXPECT_EQ(read_file(registry / "b/other.md"), untouched);
  EXPECT_EQ(read_file(registry / "b/photo.MD"), "http://localhost:21435/upper");
  EXPECT_TRUE(recorded(kPhotoUrlV1));
  EXPECT_FALSE(recorded(kPhotoUrlV2));

  // Recorded: the pass never runs again under that id, even for old links that reappear.
  dir_.write("vault/Registry/c/restored.md", "http://localhost:21435/back");
  std::ostringstream again;
  ASSERT_TRUE(migrate_photo_url_v1(registry, kPhotoUrlV1, 40123, again).has_value());
  EXPECT_EQ(again.str(), "");
  EXPECT_EQ(read_file(registry / "c/restored.md"), "http://localhost:21435/back");
}

TEST_F(StartupCorrections, photo_address_pass_on_the_old_port_only_records_its_id) {
  save(base());
  dir_.write("vault/Registry/n.md", "http://localhost:21435/p");
  std::ostringstream console;
  ASSERT_TRUE(migrate_photo_url_v1(dir_ / "vault/Registry", kPhotoUrlV2, kOldPhotoPort, console).has_value());
  EXPECT_EQ(console.str(), "");
  EXPECT_EQ(read_file(dir_ / "vault/Registry/n.md"), "http://localhost:21435/p");
  EXPECT_TRUE(recorded(kPhotoUrlV2));
}

TEST_F(StartupCorrections, a_pass_with_a_failed_note_write_stays_pending_until_every_note_is_written) {
  save(base());
  const fs::path registry = dir_.mkdir("vault/Registry");
  dir_.write("vault/Registry/stuck.md", "http://localhost:21435/s");
  dir_.mkdir("vault/Registry/stuck.tmp");  // the temporary file of the write can't be made
  dir_.write("vault/Registry/ok.md", "http://localhost:21435/o");

  std::ostringstream console;
  auto first = migrate_photo_url_v1(registry, kPhotoUrlV1, 40123, console);
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().display().find("1 note(s) could not be written"), std::string::npos)
      << first.error().display();
  EXPECT_EQ(read_file(registry / "stuck.md"), "http://localhost:21435/s");  // left as it was
  EXPECT_EQ(read_file(registry / "ok.md"), "http://127.0.0.1:40123/o");
  EXPECT_FALSE(recorded(kPhotoUrlV1));

  fs::remove(registry / "stuck.tmp");
  ASSERT_TRUE(migrate_photo_url_v1(registry, kPhotoUrlV1, 40123, console).has_value());
  EXPECT_EQ(read_file(registry / "stuck.md"), "http://127.0.0.1:40123/s");
  EXPECT_TRUE(recorded(kPhotoUrlV1));
}

TEST_F(StartupCorrections, an_unreadable_configuration_is_never_replaced_and_nothing_is_rewritten) {
  dir_.write("vault/.scribbet/config.json", "{ not json");
  dir_.write("vault/Registry/n.md", "http://localhost:21435/p");
  std::ostringstream console;
  EXPECT_FALSE(migrate_photo_url_v1(dir_ / "vault/Registry", kPhotoUrlV1, 40123, console).has_value());
  EXPECT_EQ(read_file(config_file()), "{ not json");
  EXPECT_EQ(read_file(dir_ / "vault/Registry/n.md"), "http://localhost:21435/p");
}

TEST_F(StartupCorrections, two_runs_of_one_pass_at_once_rewrite_the_notes_only_once) {
  save(base());
  for (int i = 0; i < 20; ++i) dir_.write("vault/Registry/n" + std::to_string(i) + ".md", "http://localhost:21435/p");
  std::ostringstream a;
  std::ostringstream b;
  std::thread other([&] { (void)migrate_photo_url_v1(dir_ / "vault/Registry", kPhotoUrlV1, 40123, a); });
  ASSERT_TRUE(migrate_photo_url_v1(dir_ / "vault/Registry", kPhotoUrlV1, 40123, b).has_value());
  other.join();
  // Exactly one of the two did the pass; the other found the id recorded.
  EXPECT_EQ(a.str().empty() + b.str().empty(), 1) << a.str() << "|" << b.str();
  EXPECT_EQ(std::ranges::count(reload().completed_migrations, std::string(kPhotoUrlV1)), 1);
}

TEST_F(StartupCorrections, gpu_transcription_reset_records_its_id_whether_or_not_it_cleared_the_flag) {
  for (bool cpu_only : {true, false}) {
    SCOPED_TRACE(cpu_only);
    config::AppConfig config = base();
    config.cpu_only_transcription = cpu_only;
    save(config);
    LogCapture logs;
    ASSERT_TRUE(run_windows_gpu_transcription().has_value());
    const config::AppConfig after = reload();
    EXPECT_FALSE(after.cpu_only_transcription);
    EXPECT_EQ(std::ranges::count(after.completed_migrations, std::string(kWindowsGpuTranscription)), 1);
    EXPECT_EQ(logs.contains("windows_gpu_transcription: clearing the stored cpu_only_transcription"), cpu_only);

    // Once recorded: a stored flag set later is left alone and nothing is saved.
    config::AppConfig later = after;
    later.cpu_only_transcription = true;
    save(later);
    const std::string bytes = read_file(config_file());
    ASSERT_TRUE(run_windows_gpu_transcription().has_value());
    EXPECT_EQ(read_file(config_file()), bytes);
  }
}

TEST_F(StartupCorrections, local_ai_correction_moves_settings_back_and_saves_only_on_a_change) {
  struct Case {
    config::ClaudeBackend backend;
    std::optional<bool> caption;  // none: `features` absent
    bool saves;
    std::string log;
  };
  const Case cases[] = {
      {config::ClaudeBackend::ollama_cloud, std::nullopt, true, "claude_backend OllamaCloud needs Ollama/Lantrel"},
      {config::ClaudeBackend::lantrel_local, false, true, "claude_backend LantrelLocal needs Ollama/Lantrel"},
      {config::ClaudeBackend::anthropic, true, true, "caption_photos was on, but this app has no vision runtime"},
      {config::ClaudeBackend::anthropic, std::nullopt, false, ""},
      {config::ClaudeBackend::anthropic, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    config::AppConfig config = base();
    config.claude_backend = c.backend;
    if (c.caption) {
      config.features = config::AppFeatures{};
      config.features->caption_photos = *c.caption;
      config.features->capture_photos = true;
    }
    save(config);
    const std::string before = read_file(config_file());
    LogCapture logs;
    ASSERT_TRUE(run_local_ai_only_correction().has_value());
    const config::AppConfig after = reload();
    EXPECT_EQ(after.claude_backend, config::ClaudeBackend::anthropic);
    EXPECT_EQ(after.features.has_value(), c.caption.has_value());
    if (after.features) {
      EXPECT_FALSE(after.features->caption_photos);
      EXPECT_TRUE(after.features->capture_photos);  // other switches untouched
    }
    EXPECT_EQ(read_file(config_file()) != before, c.saves);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
}

TEST_F(StartupCorrections, every_step_reports_its_own_failure_and_steps_not_in_this_build_are_never_recorded) {
  dir_.write("vault/.scribbet/config.json", "{ not json");
  LogCapture logs;
  std::ostringstream console;
  run_startup_corrections(dir_ / "vault/Registry", 40123, console);
  EXPECT_NE(console.str().find("warning: registry photo-URL migration failed ("), std::string::npos);
  EXPECT_NE(console.str().find("warning: registry photo-URL v2 migration failed ("), std::string::npos);
  EXPECT_TRUE(logs.contains("Registry photo-URL migration failed: "));
  EXPECT_TRUE(logs.contains("Registry photo-URL v2 migration failed: "));
  EXPECT_TRUE(logs.contains("windows_gpu_transcription migration failed: windows_gpu_transcription: load config"));
  EXPECT_TRUE(logs.contains("local_ai_only_in_lv correction failed: local_ai_only_in_lv: load config"));

  // With a good configuration every built step records itself; the reseed, whose
  // classification is not in this build, stays unrecorded.
  config::AppConfig config = base();
  save(config);
  std::ostringstream quiet;
  run_startup_corrections(dir_ / "vault/Registry", 40123, quiet);
  const config::AppConfig after = reload();
  for (std::string_view id : {kPhotoUrlV1, kPhotoUrlV2, kWindowsGpuTranscription})
    EXPECT_EQ(std::ranges::count(after.completed_migrations, std::string(id)), 1) << id;
  EXPECT_EQ(std::ranges::count(after.completed_migrations, std::string(kVlmBackendReseed)), 0);
}

}  // namespace
}  // namespace lumvale::daemon
