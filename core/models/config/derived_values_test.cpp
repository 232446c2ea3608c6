#include "core/models/config/derived_values.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"

namespace lumvale::config {
namespace {

namespace fs = std::filesystem;

TEST(DerivedValues, folders_follow_overrides_then_main_folder_then_vault) {
  AppConfig c;
  EXPECT_EQ(notes_folder(c), fs::path("Notes"));
  EXPECT_EQ(registry_folder(c), fs::path("Registry"));
  c.vault_path = "/v";
  c.notes_path_override = "";
  EXPECT_EQ(notes_folder(c), fs::path("/v"));
  EXPECT_EQ(registry_folder(c), fs::path("/v/life-assets"));
  c.lumvale_path = "/main";
  EXPECT_EQ(notes_folder(c), fs::path("/main/Notes"));
  EXPECT_EQ(registry_folder(c), fs::path("/main/Registry"));
  c.notes_path_override = "/n";
  c.registry_path_override = "/r";
  EXPECT_EQ(notes_folder(c), fs::path("/n"));
  EXPECT_EQ(registry_folder(c), fs::path("/r"));
}

TEST(DerivedValues, active_and_default_identities) {
  AppConfig c;
  auto identity = [](std::string id, bool is_default, bool demo) {
    Identity i;
    i.id = std::move(id);
    i.is_default = is_default;
    if (demo) i.demo_dataset_root = "";
    return i;
  };
  EXPECT_EQ(default_identity(c), nullptr);
  c.identities = {identity("demo", true, true), identity("ann", false, false), identity("bob", true, false)};
  EXPECT_EQ(default_identity(c)->id, "ann");  // the first marked one is a demo: first non-demo wins
  c.identities = {identity("ann", false, false), identity("bob", true, false), identity("cy", true, false)};
  EXPECT_EQ(default_identity(c)->id, "bob");
  c.identities = {identity("d1", true, true), identity("d2", false, true)};
  EXPECT_EQ(default_identity(c), nullptr);

  c.identities = {identity("ann", false, false), identity("ann", false, true)};
  EXPECT_EQ(active_identity(c), nullptr);
  c.active_identity_id = "ann";
  EXPECT_EQ(active_identity(c), &c.identities[0]);
  c.active_identity_id = "zed";
  EXPECT_EQ(active_identity(c), nullptr);
}

TEST(DerivedValues, effective_features_by_edition) {
  AppConfig c;
  c.selected_assets = {"photos", "voicememos"};
  AppFeatures scribbet = effective_features(c, "scribbet");
  EXPECT_FALSE(scribbet.capture_photos || scribbet.capture_videos || scribbet.caption_photos);
  EXPECT_TRUE(scribbet.capture_voice_memos && scribbet.transcribe_audio && scribbet.claude_code);
  EXPECT_FALSE(scribbet.generate_rollups);
  AppFeatures lumvale = effective_features(c, "lumvale");
  EXPECT_TRUE(lumvale.capture_photos && lumvale.capture_videos && lumvale.caption_photos && lumvale.generate_rollups);
  AppFeatures penroy = effective_features(c, "penroy");
  EXPECT_TRUE(penroy.capture_photos && penroy.transcribe_audio && penroy.claude_code);
  EXPECT_FALSE(penroy.capture_voice_memos);
  AppFeatures tandry = effective_features(c, "tandry");
  EXPECT_TRUE(tandry.transcribe_audio && tandry.claude_code && !tandry.capture_photos);

  // An explicit record is taken as it is, except for what scribbet never does.
  AppFeatures all{true, true, true, true, true, true, true, true, true, true};
  c.features = all;
  EXPECT_EQ(effective_features(c, "lumvale"), all);
  AppFeatures forced = effective_features(c, "scribbet");
  EXPECT_FALSE(forced.capture_photos || forced.capture_videos || forced.capture_time_logs || forced.caption_photos ||
               forced.generate_rollups || forced.time_reporting);
  EXPECT_TRUE(forced.capture_breadcrumbs && forced.transcribe_audio);
}

TEST(DerivedValues, model_name_helpers) {
  struct Case {
    std::string model;
    bool cloud;
  };
  for (const Case& c : std::initializer_list<Case>{{"gpt-oss:120b-cloud", true},
                                                    {"GPT-OSS:120B-CLOUD ", true},
                                                    {"x:cloud", true},
                                                    {"cloud:4b", false},
                                                    {"qwen3:4b", false},
                                                    {"cloud", false},
                                                    {"x:120bcloud", false}}) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(is_cloud_model(c.model), c.cloud);
  }
  EXPECT_EQ(legacy_claude_backend(false, "gpt-oss:120b-cloud"), ClaudeBackend::anthropic);
  EXPECT_EQ(legacy_claude_backend(true, "gpt-oss:120b-cloud"), ClaudeBackend::ollama_cloud);
  EXPECT_EQ(legacy_claude_backend(true, "qwen3:4b"), ClaudeBackend::ollama_local);
  EXPECT_FALSE(is_custom_vlm_model("OpenBMB/MiniCPM-V4.5:latest:latest"));
  EXPECT_FALSE(is_custom_vlm_model("openbmb/minicpm-o4.5"));
  EXPECT_TRUE(is_custom_vlm_model("openbmb/minicpm-v4.5:q4"));
  EXPECT_TRUE(is_custom_vlm_model(""));

  AppConfig c;
  EXPECT_EQ(dreamer_permission_mode_or_auto(c), "auto");
  c.dreamer_permission_mode = "   ";
  EXPECT_EQ(dreamer_permission_mode_or_auto(c), "auto");
  c.dreamer_permission_mode = " plan ";
  EXPECT_EQ(dreamer_permission_mode_or_auto(c), " plan ");
}

TEST(DerivedValues, new_source_ids_never_repeat_after_a_removal) {
  AppConfig c;
  EXPECT_EQ(next_cloud_source_id(c, "icloud"), "icloud-1");
  for (auto id : {"icloud-1", "google-drive-2", "dropbox-3"}) {
    CloudSource s;
    s.id = id;
    c.cloud_sources.push_back(s);
  }
  c.cloud_sources.erase(c.cloud_sources.begin());  // icloud-1 removed; counting would give 3 again
  EXPECT_EQ(next_cloud_source_id(c, "dropbox"), "dropbox-4");
  DeviceSource d;
  d.id = "purple-hd-1";
  c.device_sources.push_back(d);
  EXPECT_EQ(next_device_source_id(c, "usb"), "usb-2");
  c.cloud_sources = {CloudSource{}};
  c.cloud_sources[0].id = "icloud";  // made by the identity move, no number
  EXPECT_EQ(next_cloud_source_id(c, "icloud"), "icloud-2");
}

TEST(DerivedValues, migration_tests) {
  AppConfig c;
  c.vault_path = "/v";
  EXPECT_TRUE(needs_v3_folder_migration(c));
  c.completed_migrations = {"v3_lumvale_folder"};
  EXPECT_FALSE(needs_v3_folder_migration(c));
  c.known_accounts.push_back(AccountInfo{});
  EXPECT_TRUE(needs_v4_identity_source_migration(c));
  c.identities.push_back(Identity{});
  EXPECT_FALSE(needs_v4_identity_source_migration(c));
}

TEST(DerivedValues, speech_model_files) {
  testing::TempDir dir;
  testing::LogCapture log;
  // An earlier build's folder is taken over once.
  dir.write("Lumvale/models/ggml-tiny.bin", "x");
  auto folder = prepare_speech_models_folder(dir.path());
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, dir / "Pelmora/models");
  EXPECT_TRUE(fs::exists(dir / "Pelmora/models/ggml-tiny.bin"));
  EXPECT_TRUE(log.contains("Moved speech model directory"));

  auto sized = [&](std::string model, std::uintmax_t size) {
    fs::path p = *folder / whisper_model_file_name(model);
    std::ofstream(p).close();
    fs::resize_file(p, size);
  };
  sized("large-v3", 2'944'999'999);
  EXPECT_EQ(is_whisper_model_installed_in(*folder, "large-v3").value(), false);
  sized("large-v3", 2'945'000'000);
  EXPECT_EQ(is_whisper_model_installed_in(*folder, "large-v3").value(), true);
  std::ofstream(*folder / "ggml-large-v3.bin.downloading").close();
  EXPECT_EQ(is_whisper_model_installed_in(*folder, "large-v3").value(), false);
  EXPECT_EQ(is_whisper_model_installed_in(*folder, "custom").value(), false);
  sized("custom", 1);
  EXPECT_EQ(is_whisper_model_installed_in(*folder, "custom").value(), true);
  EXPECT_EQ(whisper_model_file_name("base"), "ggml-base.bin");
  EXPECT_TRUE(whisper_model_download_url("base").ends_with("/whisper.cpp/resolve/main/ggml-base.bin"));
  EXPECT_EQ(expected_whisper_model_size("large-v3-turbo"), 1'620'000'000u);
  EXPECT_EQ(expected_whisper_model_size("Large"), std::nullopt);
}

}  // namespace
}  // namespace lumvale::config
