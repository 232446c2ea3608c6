// How a failed transcription is told: the failure kinds with their display texts, and
// the two pure classifiers that the engine request applies to a raw failure text
// (wait and retry, give up on the file, or ask the person for an access right).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumvale::integrations {

// The outcome of a failed transcription of one item. Callers choose the note's status
// from the kind: NotApplicable never gives a transcript, Stalled may succeed later,
// NoAccess means the system refuses the daemon the recording.
struct TranscribeError {
  enum class Kind { Preempted, Timeout, NotApplicable, Stalled, NoAccess, Failed };

  Kind kind = Kind::Failed;
  std::string message;  // empty for Preempted and Timeout

  static TranscribeError preempted() { return {Kind::Preempted, {}}; }
  static TranscribeError timeout() { return {Kind::Timeout, {}}; }
  static TranscribeError not_applicable(std::string m) { return {Kind::NotApplicable, std::move(m)}; }
  static TranscribeError stalled(std::string m) { return {Kind::Stalled, std::move(m)}; }
  static TranscribeError no_access(std::string m) { return {Kind::NoAccess, std::move(m)}; }
  static TranscribeError failed(std::string m) { return {Kind::Failed, std::move(m)}; }

  // "Transcription aborted", "Transcription stalled — no progress from murmel for 10
  // minutes", "Not applicable: {}", "Stalled: {}", and the message alone for NoAccess
  // and Failed.
  std::string display() const;
  // The variant name, with the message in parentheses for the kinds that carry one:
  // "Preempted", "Stalled(the scribbet engine did not answer: ...)".
  std::string debug_text() const;

  bool operator==(const TranscribeError&) const = default;
};

std::string_view transcribe_error_kind_name(TranscribeError::Kind kind);

// Turns a failure text of the request's sending steps into a failure kind; the first
// matching rule wins (open refused by the system: NoAccess; engine did not take the
// request: Stalled; engine could not decode the file: NotApplicable when the file is
// old or one of our temporary files, else Stalled; anything else: Failed unchanged).
// `display_name` is the edition's display name used in the access text.
TranscribeError classify_scribbet_error(std::string text, const std::filesystem::path& audio_path);
TranscribeError classify_scribbet_error(std::string text, const std::filesystem::path& audio_path,
                                        std::string_view display_name, const std::filesystem::path& temp_folder);

// A passing fault of the local HTTP connection ("connection reset", "broken pipe", ...),
// compared without regard to ASCII case.
bool is_transient_transport_error(std::string_view text);

}  // namespace lumvale::integrations
