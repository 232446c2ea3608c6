// The closed vocabularies of an asset note's front matter: the item's processing
// states (three separate types that share words), its review and triage states, where
// it came from, what it is kept for, where its date came from and its sync state.
//
// Each value has three names:
//   spelling        the text in a note (`visual_status: not_applicable`), the only
//                   form a note ever holds; read back byte for byte, no aliases;
//   variant name    how the system prints it elsewhere (`NotApplicable`);
//   registry name   how the registry index stores it: the variant name lower-cased
//                   ("notapplicable", "autoreviewed"), except `voice_source`, stored as
//                   the variant name ("AppRecorded").
// Only seven vocabularies have variant and registry names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace lumvale::asset {

enum class AssetStatus : std::uint8_t { pending, processing, done, failed };
enum class VisualStatus : std::uint8_t { pending, processing, done, failed, not_applicable };
enum class AudioStatus : std::uint8_t { pending, processing, done, failed, not_applicable, cancelled };
enum class ReviewStatus : std::uint8_t { unreviewed, reviewed, auto_reviewed, skipped };
enum class DetectedOrigin : std::uint8_t {
  camera,
  screenshot,
  whatsapp,
  messages,
  airdrop,
  cloud_shared,
  photo_stream,
  unknown
};
enum class AssetIntent : std::uint8_t { memory, task, reminder, reference, temporary, archive };
enum class VoiceSource : std::uint8_t {
  apple_voice_memos,
  app_recorded,
  media_folder,
  cli_imported,
  documents_folder
};
enum class DateSource : std::uint8_t { original, manual, synced };
enum class SyncStatus : std::uint8_t { synced, pending_outbound, pending_inbound, conflict, failed };
enum class TriageStatus : std::uint8_t { pending, done, failed };

// The names of each vocabulary's values, in declaration order (the order in which the
// unknown-variant message lists them).
template <class E>
struct Vocabulary;

template <>
struct Vocabulary<AssetStatus> {
  static constexpr std::string_view spellings[] = {"pending", "processing", "done", "failed"};
  static constexpr std::string_view variant_names[] = {"Pending", "Processing", "Done", "Failed"};
  static constexpr std::string_view registry_names[] = {"pending", "processing", "done", "failed"};
};
template <>
struct Vocabulary<VisualStatus> {
  static constexpr std::string_view spellings[] = {"pending", "processing", "done", "failed",
                                                   "not_applicable"};
  static constexpr std::string_view variant_names[] = {"Pending", "Processing", "Done", "Failed",
                                                       "NotApplicable"};
  static constexpr std::string_view registry_names[] = {"pending", "processing", "done", "failed",
                                                        "notapplicable"};
};
template <>
struct Vocabulary<AudioStatus> {
  static constexpr std::string_view spellings[] = {"pending", "processing",     "done",
                                                   "failed",  "not_applicable", "cancelled"};
  static constexpr std::string_view variant_names[] = {"Pending", "Processing",    "Done",
                                                       "Failed",  "NotApplicable", "Cancelled"};
  static constexpr std::string_view registry_names[] = {"pending", "processing",    "done",
                                                        "failed",  "notapplicable", "cancelled"};
};
template <>
struct Vocabulary<ReviewStatus> {
  static constexpr std::string_view spellings[] = {"unreviewed", "reviewed", "auto_reviewed", "skipped"};
  static constexpr std::string_view variant_names[] = {"Unreviewed", "Reviewed", "AutoReviewed", "Skipped"};
  static constexpr std::string_view registry_names[] = {"unreviewed", "reviewed", "autoreviewed", "skipped"};
};
template <>
struct Vocabulary<DetectedOrigin> {
  static constexpr std::string_view spellings[] = {"camera",  "screenshot",   "whatsapp",     "messages",
                                                   "airdrop", "cloud_shared", "photo_stream", "unknown"};
};
template <>
struct Vocabulary<AssetIntent> {
  static constexpr std::string_view spellings[] = {"memory",    "task",      "reminder",
                                                   "reference", "temporary", "archive"};
  static constexpr std::string_view variant_names[] = {"Memory",    "Task",      "Reminder",
                                                       "Reference", "Temporary", "Archive"};
  static constexpr std::string_view registry_names[] = {"memory",    "task",      "reminder",
                                                        "reference", "temporary", "archive"};
};
template <>
struct Vocabulary<VoiceSource> {
  static constexpr std::string_view spellings[] = {"apple_voice_memos", "app_recorded", "media_folder",
                                                   "cli_imported", "documents_folder"};
  static constexpr std::string_view variant_names[] = {"AppleVoiceMemos", "AppRecorded", "MediaFolder",
                                                       "CliImported", "LegacyDocumentsFolder"};
  static constexpr std::string_view registry_names[] = {"AppleVoiceMemos", "AppRecorded", "MediaFolder",
                                                        "CliImported", "LegacyDocumentsFolder"};
};
template <>
struct Vocabulary<DateSource> {
  static constexpr std::string_view spellings[] = {"original", "manual", "synced"};
};
template <>
struct Vocabulary<SyncStatus> {
  static constexpr std::string_view spellings[] = {"synced", "pending_outbound", "pending_inbound",
                                                   "conflict", "failed"};
};
template <>
struct Vocabulary<TriageStatus> {
  static constexpr std::string_view spellings[] = {"pending", "done", "failed"};
  static constexpr std::string_view variant_names[] = {"Pending", "Done", "Failed"};
  static constexpr std::string_view registry_names[] = {"pending", "done", "failed"};
};

template <class E>
concept StatusVocabulary = std::is_enum_v<E> && requires {
  Vocabulary<E>::spellings;
};

template <class E>
concept NamedVocabulary = StatusVocabulary<E> && requires {
  Vocabulary<E>::registry_names;
};

template <StatusVocabulary E>
constexpr std::span<const std::string_view> spellings() {
  return Vocabulary<E>::spellings;
}

// The text written after the key: `status: done`.
template <StatusVocabulary E>
constexpr std::string_view spelling(E value) {
  return Vocabulary<E>::spellings[std::to_underlying(value)];
}

// "unknown variant `<text>`, expected one of `a`, `b`, `c`" ("expected `a` or `b`"
// for two names, "expected `a`" for one).
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> expected);

// The value whose spelling is exactly `text` (case counts), or the unknown-variant error.
template <StatusVocabulary E>
Result<E> from_spelling(std::string_view text) {
  const auto names = spellings<E>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return fail(unknown_variant_message(text, names));
}

template <NamedVocabulary E>
constexpr std::string_view variant_name(E value) {
  return Vocabulary<E>::variant_names[std::to_underlying(value)];
}

template <NamedVocabulary E>
constexpr std::string_view registry_name(E value) {
  return Vocabulary<E>::registry_names[std::to_underlying(value)];
}

// The value the registry index stores as `text`; none for any other text.
template <NamedVocabulary E>
std::optional<E> from_registry_name(std::string_view text) {
  const std::span<const std::string_view> names = Vocabulary<E>::registry_names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Whether both media parts of an item are finished: the picture "done" or
// "not_applicable", and the sound "done", "not_applicable" or "cancelled". An unset
// state is not finished.
bool media_work_finished(std::optional<VisualStatus> visual, std::optional<AudioStatus> audio);

// `status` after the transcription or captioning worker has written its own state:
// "done" when the media work is finished, else `current` unchanged.
AssetStatus status_after_worker(AssetStatus current, std::optional<VisualStatus> visual,
                                std::optional<AudioStatus> audio);

}  // namespace lumvale::asset
