#include "core/models/asset/asset_status.h"

#include <gtest/gtest.h>

namespace lumvale::asset {
namespace {

template <StatusVocabulary E>
void expect_spellings_round_trip(std::initializer_list<std::string_view> expected) {
  ASSERT_EQ(spellings<E>().size(), expected.size());
  std::size_t i = 0;
  for (std::string_view text : expected) {
    SCOPED_TRACE(text);
    const auto value = static_cast<E>(i++);
    EXPECT_EQ(spelling(value), text);
    auto back = from_spelling<E>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, value);
  }
}

TEST(AssetStatus, every_spelling_reads_back_as_the_value_that_wrote_it) {
  expect_spellings_round_trip<AssetStatus>({"pending", "processing", "done", "failed"});
  expect_spellings_round_trip<VisualStatus>({"pending", "processing", "done", "failed", "not_applicable"});
  expect_spellings_round_trip<AudioStatus>(
      {"pending", "processing", "done", "failed", "not_applicable", "cancelled"});
  expect_spellings_round_trip<ReviewStatus>({"unreviewed", "reviewed", "auto_reviewed", "skipped"});
  expect_spellings_round_trip<DetectedOrigin>(
      {"camera", "screenshot", "whatsapp", "messages", "airdrop", "cloud_shared", "photo_stream", "unknown"});
  expect_spellings_round_trip<AssetIntent>(
      {"memory", "task", "reminder", "reference", "temporary", "archive"});
  expect_spellings_round_trip<VoiceSource>(
      {"apple_voice_memos", "app_recorded", "media_folder", "cli_imported", "documents_folder"});
  expect_spellings_round_trip<DateSource>({"original", "manual", "synced"});
  expect_spellings_round_trip<SyncStatus>(
      {"synced", "pending_outbound", "pending_inbound", "conflict", "failed"});
  expect_spellings_round_trip<TriageStatus>({"pending", "done", "failed"});
}

template <StatusVocabulary E>
std::string refusal(std::string_view text) {
  auto r = from_spelling<E>(text);
  return r ? "(read)" : r.error().message();
}

TEST(AssetStatus, refuses_any_other_text_listing_the_vocabulary) {
  constexpr std::string_view kStatus = "expected one of `pending`, `processing`, `done`, `failed`";
  for (std::string_view text : {"Done", "DONE", "completed", " done", "", "~", "picked_up"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(refusal<AssetStatus>(text), fmt::format("unknown variant `{}`, {}", text, kStatus));
  }
  EXPECT_EQ(refusal<VisualStatus>("cancelled"),
            "unknown variant `cancelled`, expected one of `pending`, `processing`, `done`, `failed`, "
            "`not_applicable`");
  EXPECT_EQ(refusal<VisualStatus>("notapplicable").substr(0, 33), "unknown variant `notapplicable`, ");
  EXPECT_EQ(refusal<VisualStatus>("not-applicable").substr(0, 34), "unknown variant `not-applicable`, ");
  EXPECT_EQ(refusal<TriageStatus>("processing"),
            "unknown variant `processing`, expected one of `pending`, `done`, `failed`");
  EXPECT_EQ(refusal<VoiceSource>("AppRecorded").substr(0, 31), "unknown variant `AppRecorded`, ");
  EXPECT_EQ(refusal<AudioStatus>("stalled").substr(0, 27), "unknown variant `stalled`, ");
}

TEST(AssetStatus, lists_two_or_one_names_in_words) {
  constexpr std::string_view two[] = {"a", "b"};
  constexpr std::string_view one[] = {"a"};
  EXPECT_EQ(unknown_variant_message("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant_message("x", one), "unknown variant `x`, expected `a`");
}

TEST(AssetStatus, gives_the_registry_its_own_names) {
  EXPECT_EQ(variant_name(VisualStatus::not_applicable), "NotApplicable");
  EXPECT_EQ(registry_name(VisualStatus::not_applicable), "notapplicable");
  EXPECT_EQ(registry_name(AudioStatus::cancelled), "cancelled");
  EXPECT_EQ(registry_name(ReviewStatus::auto_reviewed), "autoreviewed");
  EXPECT_EQ(registry_name(AssetIntent::reference), "reference");
  EXPECT_EQ(registry_name(TriageStatus::done), "done");
  EXPECT_EQ(registry_name(VoiceSource::app_recorded), "AppRecorded");
  EXPECT_EQ(registry_name(VoiceSource::documents_folder), "LegacyDocumentsFolder");
  EXPECT_EQ(from_registry_name<VisualStatus>("notapplicable"), VisualStatus::not_applicable);
  EXPECT_EQ(from_registry_name<VoiceSource>("AppRecorded"), VoiceSource::app_recorded);
  EXPECT_EQ(from_registry_name<VisualStatus>("not_applicable"), std::nullopt);
  EXPECT_EQ(from_registry_name<VoiceSource>("app_recorded"), std::nullopt);
}

TEST(AssetStatus, is_done_after_a_worker_only_when_both_media_parts_are_finished) {
  using V = VisualStatus;
  using A = AudioStatus;
  struct Case {
    std::optional<V> visual;
    std::optional<A> audio;
    bool finished;
  } cases[] = {
      {V::done, A::not_applicable, true}, {V::not_applicable, A::cancelled, true},
      {V::done, A::done, true},           {V::not_applicable, A::done, true},
      {V::done, A::pending, false},       {V::done, std::nullopt, false},
      {std::nullopt, A::done, false},     {V::processing, A::done, false},
      {V::failed, A::done, false},        {V::done, A::failed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.visual ? spelling(*c.visual) : "unset",
                             c.audio ? spelling(*c.audio) : "unset"));
    EXPECT_EQ(media_work_finished(c.visual, c.audio), c.finished);
    EXPECT_EQ(status_after_worker(AssetStatus::processing, c.visual, c.audio),
              c.finished ? AssetStatus::done : AssetStatus::processing);
  }
}

}  // namespace
}  // namespace lumvale::asset
