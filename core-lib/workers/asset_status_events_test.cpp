#include "core-lib/workers/asset_status_events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core-lib/daemon/event_bus.h"
#include "core-lib/utils/asset_note.h"
#include "core-lib/utils/frontmatter.h"
#include "core/testing/temp_dir.h"

namespace lumvale::workers {
namespace {

using lumvale::testing::read_file;
using lumvale::testing::TempDir;

struct Recorded {
  std::string name;
  nlohmann::json payload;
};

struct RecordingSink {
  std::vector<Recorded> events;
  EventSink sink() {
    return [this](std::string_view name, const nlohmann::json& payload) {
      events.push_back({std::string(name), payload});
    };
  }
};

TEST(AssetStatusEvents, payload_always_carries_the_first_six_keys) {
  AssetStatusUpdate u =
      status_update("/v/voice/a.md", ItemKind::voice_memo, "pending", std::nullopt, "stalled");
  auto j = asset_status_update_json(u);
  ASSERT_TRUE(j.contains("audio_status"));
  EXPECT_TRUE(j["audio_status"].is_null());
  EXPECT_TRUE(j["visual_status"].is_null());
  EXPECT_EQ(j["item_type"], "voice_memo");
  EXPECT_FALSE(j.contains("progress_percent") || j.contains("transcribed_secs") ||
               j.contains("partial_text"));
  EXPECT_EQ(asset_status_update_text(u),
            R"({"file_path":"/v/voice/a.md","status":"pending","audio_status":null,"visual_status":null,)"
            R"("item_type":"voice_memo","detail":"stalled"})");

  u.detail.reset();
  u.progress_percent = 100;
  u.partial_text = "done text";
  EXPECT_EQ(asset_status_update_text(u),
            R"({"file_path":"/v/voice/a.md","status":"pending","audio_status":null,"visual_status":null,)"
            R"("item_type":"voice_memo","detail":null,"progress_percent":100.0,"partial_text":"done text"})");
}

TEST(AssetStatusEvents, publishes_through_the_event_bus) {
  auto bus = daemon::EventBus::create(8);
  auto reader = bus->subscribe();
  EventSink sink = sink_of(daemon::bus_emitter(bus));
  publish_asset_status(sink,
                       status_update("/v/m.md", ItemKind::video, "processing", "processing", "picked_up"));
  auto got = reader.try_next();
  ASSERT_TRUE(got);
  auto* event = std::get_if<daemon::DaemonEvent>(&*got);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->event, "asset-status-updated");
  EXPECT_EQ(event->payload_json()["detail"], "picked_up");
  EXPECT_EQ(event->payload_json()["item_type"], "video");
  // Sinks without an emitter drop events instead of failing.
  publish_asset_status(sink_of(nullptr),
                       status_update("/v/m.md", ItemKind::video, "done", "done", "completed"));
  publish_asset_status(EventSink{}, status_update("/v/m.md", ItemKind::video, "done", "done", "completed"));
}

class PartialTranscriptTest : public ::testing::Test {
 protected:
  std::filesystem::path memo() {
    return dir_.write(
        "voice/m.md",
        "---\nstatus: processing\naudio_status: processing\n---\n# Voice Memo\n\n## Transcription\n\n"
        "_Pending transcription..._\n");
  }
  // The `transcription` field as it stands in the note's block (not the body).
  std::optional<std::string> stored(const std::filesystem::path& note) {
    auto fm = utils::parse_asset_frontmatter(read_file(note));
    EXPECT_TRUE(fm);
    return fm ? fm->transcription : std::nullopt;
  }
  TempDir dir_;
  RecordingSink rec_;
};

TEST_F(PartialTranscriptTest, stores_the_partial_text_at_the_first_segments_and_every_twentieth) {
  auto note = memo();
  const std::string body_before = read_file(note).substr(read_file(note).find("# Voice Memo"));
  struct Case {
    std::uint64_t n;
    bool writes;
  };
  const Case cases[] = {{0, true},  {1, true},   {2, false},  {19, false},
                        {20, true}, {21, false}, {39, false}, {40, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string text = "text at " + std::to_string(c.n);
    auto before = stored(note);
    report_partial_voice_memo(note, rec_.sink(), PartialProgress{c.n, 0.5f, 12.0, text});
    EXPECT_EQ(stored(note), c.writes ? std::optional<std::string>(text) : before);
    ASSERT_FALSE(rec_.events.empty());
    const auto& e = rec_.events.back();
    EXPECT_EQ(e.name, "asset-status-updated");
    EXPECT_EQ(e.payload["detail"], "segment_" + std::to_string(c.n));
    EXPECT_EQ(e.payload["partial_text"], text);
    EXPECT_EQ(e.payload["status"], "processing");
    EXPECT_EQ(e.payload["audio_status"], "processing");
    EXPECT_TRUE(e.payload["visual_status"].is_null());
    EXPECT_EQ(e.payload["item_type"], "voice_memo");
  }
  EXPECT_EQ(rec_.events.size(), std::size(cases));
  const std::string after = read_file(note);
  EXPECT_EQ(after.substr(after.find("# Voice Memo")), body_before);  // the body is never touched
}

TEST_F(PartialTranscriptTest, storing_the_partial_text_changes_no_other_field) {
  // 0, 0 is the "no position found" mark another worker leaves; the note reader would
  // drop it, a front-matter rewrite must not.
  auto note = dir_.write(
      "media/v.md",
      "---\nstatus: processing\naudio_status: processing\nlatitude: 0.0\nlongitude: 0.0\n---\nbody\n");
  report_partial_video(note, rec_.sink(), PartialProgress{1, 0.1f, 1.0, "first words"});
  EXPECT_EQ(read_file(note),
            "---\nstatus: processing\naudio_status: processing\ntranscription: first words\nlatitude: 0.0\n"
            "longitude: 0.0\n---\nbody\n");
}

TEST_F(PartialTranscriptTest, progress_and_seconds_only_when_known) {
  auto note = memo();
  report_partial_video(note, rec_.sink(), PartialProgress{3, 0.0f, std::nullopt, "a"});
  report_partial_video(note, rec_.sink(), PartialProgress{4, 0.425f, 7.25, "ab"});
  ASSERT_EQ(rec_.events.size(), 2u);
  EXPECT_FALSE(rec_.events[0].payload.contains("progress_percent"));
  EXPECT_FALSE(rec_.events[0].payload.contains("transcribed_secs"));
  EXPECT_NEAR(rec_.events[1].payload["progress_percent"].get<double>(), 42.5, 1e-4);
  EXPECT_EQ(rec_.events[1].payload["transcribed_secs"], 7.25);
  EXPECT_EQ(rec_.events[1].payload["item_type"], "video");
}

TEST_F(PartialTranscriptTest, an_unreadable_note_silences_only_the_storing_records) {
  auto note = dir_.write("voice/bad.md", "no front matter here\n");
  report_partial_voice_memo(note, rec_.sink(), PartialProgress{20, 0.1f, 1.0, "x"});
  EXPECT_TRUE(rec_.events.empty());
  report_partial_voice_memo(note, rec_.sink(), PartialProgress{21, 0.1f, 1.0, "xy"});
  ASSERT_EQ(rec_.events.size(), 1u);
  EXPECT_EQ(rec_.events[0].payload["detail"], "segment_21");
  EXPECT_EQ(read_file(note), "no front matter here\n");
}

}  // namespace
}  // namespace lumvale::workers
