// What a voice memo is about. Before an agent quotes a memo in a story, a telling or a
// film, it must know whether the memo is a moment of the person's life (a story) or
// something never to be quoted (an errand, a list, admin, work, planning). That
// knowledge lives in three front-matter keys of the memo's note (`memo_kind`,
// `memo_kind_by`, `memo_about`); the note is the only store.
//
// Voice-memo notes are the `.md` notes below the vault's `Registry` folder that lie in
// a folder named `voice` and in no photo or video folder. Lookups never hand out a
// note outside that region: paths are compared in canonical form, so neither `..` nor
// a link can lead out of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace lumvale::services {

enum class MemoKind { story, errand, shopping, admin, work, planning };

// "story", "errand", ...: the name kept in the note.
std::string_view memo_kind_name(MemoKind kind);
// "a story moment", "an errand", "a shopping or packing list", "admin", "work",
// "planning for later": the words film messages use.
std::string_view memo_kind_description(MemoKind kind);
// The kind whose name equals the text trimmed and lower-cased (full Unicode rules);
// none for any other text, the empty text included.
std::optional<MemoKind> parse_memo_kind(std::string_view text);

struct MemoRecord {
  std::filesystem::path path;               // as the caller passed it
  std::string transcript;                   // empty when none was found
  std::optional<std::string> memo_kind_by;  // trimmed; absent when missing, not a string or empty
  std::optional<std::string> memo_about;    // same rule
  std::optional<std::string> captured_at;   // same rule; not parsed
  std::optional<std::string> source_file;   // same rule
  std::optional<MemoKind> kind;             // `memo_kind` read by parse_memo_kind
  bool operator==(const MemoRecord&) const = default;
};

// A not-story kind suggested by keyword cues, with the cue phrases that matched, in
// the order they matched, spelled as in the cue table.
struct KindSuggestion {
  MemoKind kind;
  std::vector<std::string> markers;
  bool operator==(const KindSuggestion&) const = default;
};

struct MemoVerdict {
  struct Story {
    std::string by;
    bool operator==(const Story&) const = default;
  };
  struct NotStory {
    MemoKind kind;
    std::string by;
    std::string about;
    bool operator==(const NotStory&) const = default;
  };
  struct NotRead {
    std::string reason;
    bool operator==(const NotRead&) const = default;
  };
  std::variant<Story, NotStory, NotRead> value;
  bool operator==(const MemoVerdict&) const = default;
};

enum class FilmMemoOutcome { Pass, Note, Refuse };

// Pass: nothing to say. Note: may be used; `text` goes with the film's notes.
// Refuse: the film must not be rendered with this memo; `text` says why.
struct FilmMemoCheck {
  FilmMemoOutcome outcome;
  std::string text;
  bool operator==(const FilmMemoCheck&) const = default;
};

// Whether the film cannot do without a readable, settled memo (a shot's voice memo,
// the music bed), or the memo is a shot's own sound that merely proves to be one.
enum class FilmMemoNeed { required, optional };

// The service's own split: the text must open with "---" and LF (or CR LF); the front
// matter runs from after that line up to and including the LF of the first later
// "\n---", and the rest is everything after those three hyphens. No byte order mark
// is skipped.
struct MemoNoteSplit {
  std::string frontmatter;
  std::string rest;
  bool operator==(const MemoNoteSplit&) const = default;
};
std::optional<MemoNoteSplit> split_memo_note(std::string_view text);

// The text trimmed and written as one YAML scalar on one line: line breaks (LF, CR,
// CR LF, U+0085, U+2028, U+2029) become single spaces first; plain where that reads
// back as the same string, else quoted. Reading the scalar back gives the trimmed,
// folded text. Empty only when the writer fails.
std::string yaml_scalar_text(std::string_view text);

// Reads the note; none when it cannot be read, is not UTF-8, has no front matter, or
// its front matter is not one YAML mapping with distinct keys.
std::optional<MemoRecord> read_memo_record(const std::filesystem::path& note);
// The same over a note's text already in hand.
std::optional<MemoRecord> memo_record_from_text(const std::filesystem::path& note, std::string_view text);

// Records the kind, who said so and (when `about` is not blank) what the memo is about,
// replacing every earlier memo key with its whole value; other front-matter lines keep
// their order and wording, and the body is kept byte for byte. The note is replaced
// whole, and only when its front matter reads as a mapping and the rewritten one reads
// back with the same other keys; otherwise it is left untouched. Gives the re-read
// record.
Result<MemoRecord> set_memo_kind(const std::filesystem::path& note, MemoKind kind, std::string_view by,
                                 std::string_view about);

// The text set_memo_kind writes for a note whose text is `text`, or its refusal (the
// messages name `note`). Pure: reads and writes nothing.
Result<std::string> rewrite_memo_note(const std::filesystem::path& note, std::string_view text, MemoKind kind,
                                      std::string_view by, std::string_view about);

// Suggests a not-story kind when at least two cue phrases (Swedish, Finnish, English)
// stand in the text as whole words. Never suggests a story.
std::optional<KindSuggestion> classify_memo_text(std::string_view text);

// Finds a memo's note from what a person or agent typed: the note's path (absolute or
// relative to the vault), its name with or without ".md", or its audio file's name (or
// a path to it: only the last component counts). A path is taken as it is only when it
// names a voice-memo note of this vault; otherwise the library is searched by name.
// The result lies in the vault's voice-memo region, spelt below `vault`/Registry.
Result<std::filesystem::path> find_voice_memo_record(const std::filesystem::path& vault,
                                                     std::string_view reference);

// The verdict on a record: a story, a not-story kind (recorded, or suggested by the
// cues with `by` "rules"), or not read yet with the reason.
MemoVerdict describe_memo_kind(const MemoRecord& record);

// Whether a memo may be a film's sound. `label` names its place in the film; `asked`
// holds the person's own words asking for this memo, when the film carries any.
FilmMemoCheck check_film_memo(const std::filesystem::path& vault, std::string_view label,
                              const std::filesystem::path& note, FilmMemoNeed need,
                              const std::optional<std::string>& asked);

// The path relative to the vault with "/" separators when it lies under the vault,
// else the path's own text; invalid characters replaced.
std::string vault_display_path(const std::filesystem::path& vault, const std::filesystem::path& path);

}  // namespace lumvale::services
