#include "core-lib/integrations/speech_engine_texts.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "core-lib/utils/paths.h"
#include "core/edition.h"

namespace lumvale::integrations {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoAccessTemplate =
    "macOS does not let {0} open this recording: Voice Memos keeps its recordings in a folder only apps with "
    "Full Disk Access may read. To have {0} transcribe it, turn {0} on in System Settings \u2192 Privacy & "
    "Security \u2192 Full Disk Access, then quit and reopen {0}. An app on this Mac that already has that access "
    "(Lumvale, Scribbet) transcribes it without this.";

// Whether `path` lies inside `folder`, compared component by component (after
// resolving symbolic links where the paths exist, so /tmp behind a link still counts).
bool lies_under(const fs::path& path, const fs::path& folder) {
  auto starts_with = [](const fs::path& p, const fs::path& f) {
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
      if (fi->empty()) continue;  // a trailing separator
      if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
  };
  if (folder.empty()) return false;
  if (starts_with(path.lexically_normal(), folder.lexically_normal())) return true;
  std::error_code ec1, ec2;
  fs::path p = fs::weakly_canonical(path, ec1);
  fs::path f = fs::weakly_canonical(folder, ec2);
  return !ec1 && !ec2 && starts_with(p, f);
}

// Last modified an hour or more ago. An unreadable time or one in the future is not old.
bool modified_an_hour_ago(const fs::path& path) {
  std::error_code ec;
  auto mtime = fs::last_write_time(path, ec);
  if (ec) return false;
  auto modified = std::chrono::file_clock::to_sys(mtime);
  auto age = std::chrono::system_clock::now() - modified;
  return age >= std::chrono::seconds(3600);
}

}  // namespace

std::string_view transcribe_error_kind_name(TranscribeError::Kind kind) {
  switch (kind) {
    case TranscribeError::Kind::Preempted: return "Preempted";
    case TranscribeError::Kind::Timeout: return "Timeout";
    case TranscribeError::Kind::NotApplicable: return "NotApplicable";
    case TranscribeError::Kind::Stalled: return "Stalled";
    case TranscribeError::Kind::NoAccess: return "NoAccess";
    case TranscribeError::Kind::Failed: return "Failed";
  }
  return "Failed";
}

std::string TranscribeError::display() const {
  switch (kind) {
    case Kind::Preempted: return "Transcription aborted";
    case Kind::Timeout: return "Transcription stalled \u2014 no progress from murmel for 10 minutes";
    case Kind::NotApplicable: return "Not applicable: " + message;
    case Kind::Stalled: return "Stalled: " + message;
    case Kind::NoAccess:
    case Kind::Failed: return message;
  }
  return message;
}

std::string TranscribeError::debug_text() const {
  std::string out(transcribe_error_kind_name(kind));
  if (kind != Kind::Preempted && kind != Kind::Timeout) out += "(" + message + ")";
  return out;
}

TranscribeError classify_scribbet_error(std::string text, const fs::path& audio_path, std::string_view display_name,
                                        const fs::path& temp_folder) {
  if (text.starts_with("Failed to open audio file") && text.find("os error 1)") != std::string::npos) {
    return TranscribeError::no_access(fmt::format(fmt::runtime(kNoAccessTemplate), display_name));
  }
  if (text.starts_with("Failed to send transcribe request to murmel")) {
    return TranscribeError::stalled("the scribbet engine did not answer: " + text);
  }
  if (text.find("\"code\":\"invalid_audio\"") != std::string::npos) {
    if (lies_under(audio_path, temp_folder) || modified_an_hour_ago(audio_path)) {
      return TranscribeError::not_applicable("the audio file is empty or unfinished, so there is nothing to transcribe");
    }
    return TranscribeError::stalled("the audio file cannot be read yet: " + text);
  }
  return TranscribeError::failed(std::move(text));
}

TranscribeError classify_scribbet_error(std::string text, const fs::path& audio_path) {
  return classify_scribbet_error(std::move(text), audio_path, edition_display_name(kBuildEdition),
                                 utils::app_temp_folder_path());
}

bool is_transient_transport_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::string_view kPhrases[] = {"error decoding response body", "connection reset",
                                                  "connection closed", "broken pipe", "unexpected eof"};
  for (auto phrase : kPhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace lumvale::integrations
