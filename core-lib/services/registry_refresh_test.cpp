#include "core-lib/services/registry_refresh.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core-lib/services/testing/registry_test.h"

namespace lumvale::services {
namespace {

class RegistryRefreshTest : public RegistryTest {
 protected:
  EventSink sink() {
    return [this](std::string_view name, const nlohmann::json& payload) {
      events_.push_back(std::string(name));
      payloads_.push_back(payload);
    };
  }
  std::vector<std::string> events_;
  std::vector<nlohmann::json> payloads_;
};

TEST_F(RegistryRefreshTest, a_refreshed_transcript_becomes_searchable) {
  auto memo =
      dir_.write("vault/Registry/voice/2024/05/01/memo.md",
                 "---\nstatus: pending\naudio_status: pending\n---\n# Voice Memo\n\n## Transcription\n\n"
                 "_Pending transcription..._\n");
  ASSERT_TRUE(refresh_registry_entry(index_, sink(), memo));
  EXPECT_EQ(count("SELECT COUNT(*) FROM registry_fts WHERE registry_fts MATCH 'marmalade'"), 0);
  EXPECT_EQ(rows("SELECT audio_status FROM registry_items"), std::vector<std::string>{"pending"});

  // The worker writes the transcript into the body; the refresh carries it over.
  dir_.write("vault/Registry/voice/2024/05/01/memo.md",
             "---\nstatus: processing\naudio_status: done\n---\n# Voice Memo\n\n## Transcription\n\n"
             "Buy oranges for the marmalade.");
  ASSERT_TRUE(refresh_registry_entry(index_, sink(), memo));
  EXPECT_EQ(rows("SELECT file_path FROM registry_fts WHERE registry_fts MATCH 'marmalade'"),
            std::vector<std::string>{memo.string()});
  EXPECT_EQ(rows("SELECT audio_status FROM registry_items"), std::vector<std::string>{"done"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM registry_fts"), 1);  // replaced, not added
  EXPECT_EQ(events_, (std::vector<std::string>{"timeline-updated", "timeline-updated"}));
  EXPECT_EQ(payloads_.back(), nlohmann::json::object());

  ASSERT_TRUE(remove_registry_entry(index_, sink(), memo));
  EXPECT_EQ(count("SELECT COUNT(*) FROM registry_fts WHERE registry_fts MATCH 'marmalade'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM registry_items"), 0);
  EXPECT_EQ(events_.size(), 3u);
}

TEST_F(RegistryRefreshTest, does_nothing_without_an_index_a_note_or_a_readable_note) {
  auto memo = note("voice/a.md", "audio_status: done\ntranscription: hello\n");
  struct Case {
    const char* name;
    std::shared_ptr<RegistryIndex> index;
    std::filesystem::path path;
  };
  const Case cases[] = {
      {"index not open yet", nullptr, memo},
      {"note deleted meanwhile", index_, dir_ / "vault/Registry/voice/gone.md"},
      {"note that does not parse", index_, dir_.write("vault/Registry/voice/bad.md", "no block\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(refresh_registry_entry(c.index, sink(), c.path));
  }
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM registry_items"), 0);
  // An empty sink is fine.
  EXPECT_TRUE(refresh_registry_entry(index_, EventSink{}, memo));
}

}  // namespace
}  // namespace lumvale::services
