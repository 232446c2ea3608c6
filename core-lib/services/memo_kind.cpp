#include "core-lib/services/memo_kind.h"

#include <fmt/format.h>
#include <unicode/utf8.h>
#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "core-lib/utils/asset_note.h"
#include "core-lib/utils/atomic_write.h"
#include "core/text/unicode.h"
#include "core/yaml/emitter.h"
#include "core/yaml/scalar.h"

namespace lumvale::services {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMemoKeys[] = {"memo_kind", "memo_kind_by", "memo_about"};
constexpr std::string_view kMediaFolders[] = {"photo", "photos", "video", "videos"};

bool is_memo_key(std::string_view key) { return std::ranges::find(kMemoKeys, key) != std::end(kMemoKeys); }

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

// ---------------------------------------------------------------- YAML reading

// A plain scalar that the records' rules resolve as null, a boolean or a number.
bool plain_reads_as_non_string(std::string_view s) {
  yaml::Scalar scalar{s, true, {}};
  return yaml::is_null(scalar) || yaml::to_bool(scalar) || yaml::to_float(scalar);
}

std::string_view scalar_value(const yaml_event_t& e) {
  return {reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length};
}

// A scalar's text when it reads as a string; a tag counts as the value inside it,
// except the string tags, which make any scalar a string.
std::optional<std::string> string_of_scalar(const yaml_event_t& e) {
  std::string_view tag = e.data.scalar.tag ? reinterpret_cast<const char*>(e.data.scalar.tag) : "";
  std::string_view value = scalar_value(e);
  if (tag == "tag:yaml.org,2002:str" || tag == "!" || e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE)
    return std::string(value);
  if (plain_reads_as_non_string(value)) return std::nullopt;
  return std::string(value);
}

class YamlEvents {
 public:
  explicit YamlEvents(std::string_view text) : ok_(yaml_parser_initialize(&parser_) != 0) {
    if (ok_)
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
  }
  ~YamlEvents() {
    if (have_) yaml_event_delete(&event_);
    if (ok_) yaml_parser_delete(&parser_);
  }
  YamlEvents(const YamlEvents&) = delete;
  YamlEvents& operator=(const YamlEvents&) = delete;

  // Moves to the next event; false on a syntax error.
  bool next() {
    if (have_) yaml_event_delete(&event_);
    have_ = ok_ && yaml_parser_parse(&parser_, &event_) != 0;
    return have_;
  }
  bool next_is(yaml_event_type_t type) { return next() && event_.type == type; }
  const yaml_event_t& event() const { return event_; }

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool ok_ = false;
  bool have_ = false;
};

using Anchors = std::map<std::string, std::optional<std::string>, std::less<>>;

void remember_anchor(Anchors& anchors, const yaml_char_t* anchor, const std::optional<std::string>& text) {
  if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = text;
}

bool is_empty_plain(const yaml_event_t& e) {
  return e.data.scalar.length == 0 && e.start_mark.index == e.end_mark.index;
}

// Reads the node that begins at the current event, leaving its last event current.
// `text` is its string value (none for other values); `end` grows to the character
// index just past its last written character.
bool read_node(YamlEvents& events, Anchors& anchors, std::optional<std::string>& text, std::size_t& end) {
  const yaml_event_t& e = events.event();
  auto reach = [&end](std::size_t index) { end = std::max(end, index); };
  switch (e.type) {
    case YAML_SCALAR_EVENT:
      text = string_of_scalar(e);
      if (!is_empty_plain(e)) reach(e.end_mark.index);
      remember_anchor(anchors, e.data.scalar.anchor, text);
      return true;
    case YAML_ALIAS_EVENT: {
      auto it = anchors.find(std::string_view(reinterpret_cast<const char*>(e.data.alias.anchor)));
      if (it == anchors.end()) return false;
      text = it->second;
      reach(e.end_mark.index);
      return true;
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT:
      break;
    default:
      return false;
  }
  // A collection: only its flow brackets and the scalars in it mark where it ends, so
  // comments and blank lines after a block collection stay outside it.
  text.reset();
  std::vector<bool> flow;
  for (bool first = true; first || !flow.empty(); first = false) {
    if (!first && !events.next()) return false;
    const yaml_event_t& in = events.event();
    switch (in.type) {
      case YAML_SCALAR_EVENT:
        if (!is_empty_plain(in)) reach(in.end_mark.index);
        remember_anchor(anchors, in.data.scalar.anchor, string_of_scalar(in));
        break;
      case YAML_ALIAS_EVENT:
        if (!anchors.contains(std::string_view(reinterpret_cast<const char*>(in.data.alias.anchor))))
          return false;
        reach(in.end_mark.index);
        break;
      case YAML_SEQUENCE_START_EVENT:
        flow.push_back(in.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE);
        remember_anchor(anchors, in.data.sequence_start.anchor, std::nullopt);
        if (flow.back()) reach(in.end_mark.index);
        break;
      case YAML_MAPPING_START_EVENT:
        flow.push_back(in.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE);
        remember_anchor(anchors, in.data.mapping_start.anchor, std::nullopt);
        if (flow.back()) reach(in.end_mark.index);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (flow.empty()) return false;
        if (flow.back()) reach(in.end_mark.index);
        flow.pop_back();
        break;
      default:
        return false;
    }
  }
  return true;
}

// One entry of the front matter's top-level mapping, with the character indices (as the
// YAML reader counts them) of its key's start and of the end of its value.
struct TopEntry {
  std::optional<std::string> key;  // none for a key that is not a scalar
  bool key_is_string = false;
  std::optional<std::string> text;  // the value, when it is a string
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const TopEntry&) const = default;
};

// The entries of a text that is exactly one YAML document holding a mapping.
std::optional<std::vector<TopEntry>> read_top_mapping(std::string_view yaml) {
  YamlEvents events(yaml);
  if (!events.next_is(YAML_STREAM_START_EVENT) || !events.next_is(YAML_DOCUMENT_START_EVENT) ||
      !events.next_is(YAML_MAPPING_START_EVENT))
    return std::nullopt;
  Anchors anchors;
  remember_anchor(anchors, events.event().data.mapping_start.anchor, std::nullopt);
  std::vector<TopEntry> entries;
  for (;;) {
    if (!events.next()) return std::nullopt;
    if (events.event().type == YAML_MAPPING_END_EVENT) break;
    TopEntry entry;
    entry.begin = entry.end = events.event().start_mark.index;
    if (events.event().type == YAML_SCALAR_EVENT) {
      entry.key = std::string(scalar_value(events.event()));
      entry.key_is_string = string_of_scalar(events.event()).has_value();
    }
    std::optional<std::string> key_text;
    if (!read_node(events, anchors, key_text, entry.end) || !events.next()) return std::nullopt;
    if (!read_node(events, anchors, entry.text, entry.end)) return std::nullopt;
    entries.push_back(std::move(entry));
  }
  if (!events.next_is(YAML_DOCUMENT_END_EVENT) || !events.next_is(YAML_STREAM_END_EVENT)) return std::nullopt;
  return entries;
}

bool has_duplicate_keys(const std::vector<TopEntry>& entries) {
  std::set<std::pair<bool, std::string_view>> seen;
  for (const auto& e : entries)
    if (e.key && !seen.emplace(e.key_is_string, *e.key).second) return true;
  return false;
}

std::optional<std::string> string_field(const std::vector<TopEntry>& entries, std::string_view key) {
  for (const auto& e : entries) {
    if (!e.key_is_string || e.key != key) continue;
    if (!e.text) return std::nullopt;
    std::string value = trimmed(*e.text);
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- YAML writing

std::string fold_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view at = s.substr(i);
    std::size_t skip = 0;
    if (at.starts_with("\r\n") || at.starts_with("\xC2\x85"))
      skip = 2;
    else if (at.starts_with("\xE2\x80\xA8") || at.starts_with("\xE2\x80\xA9"))
      skip = 3;
    else if (at[0] == '\n' || at[0] == '\r')
      skip = 1;
    if (skip == 0) {
      out += at[0];
    } else {
      out += ' ';
      i += skip - 1;
    }
  }
  return out;
}

// ---------------------------------------------------------------- notes on disk

Result<std::string> read_file(const fs::path& path) {
  LV_ASSIGN_OR_RETURN(utils::NoteText note, utils::read_note_text(path), "");
  return std::move(note.text);
}

std::string display(const fs::path& path) { return text::path_text(path); }

bool is_media_folder(std::string_view name) {
  return std::ranges::find(kMediaFolders, name) != std::end(kMediaFolders);
}

// Whether a path below the library folder, written without links, "." or "..", is a
// voice-memo note: an ".md" file in a folder named "voice" and in no photo or video folder.
bool in_voice_region(const fs::path& below_library) {
  if (below_library.empty() || below_library.is_absolute() || below_library.extension() != ".md")
    return false;
  bool voice = false;
  for (const auto& part : below_library.parent_path()) {
    const std::string& name = part.native();
    if (name == "." || name == ".." || name.empty() || is_media_folder(name)) return false;
    voice = voice || name == "voice";
  }
  return voice;
}

// Rust-like file name: trailing separators and "." ignored, none for ".." or a root.
std::optional<std::string> last_component(std::string_view reference) {
  fs::path p(reference);
  while (!p.empty() && (p.filename().empty() || p.filename() == ".") && p.has_relative_path())
    p = p.parent_path();
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return text::path_text(name);
}

}  // namespace

// ---------------------------------------------------------------- kinds

std::string_view memo_kind_name(MemoKind kind) {
  switch (kind) {
    case MemoKind::story:
      return "story";
    case MemoKind::errand:
      return "errand";
    case MemoKind::shopping:
      return "shopping";
    case MemoKind::admin:
      return "admin";
    case MemoKind::work:
      return "work";
    case MemoKind::planning:
      return "planning";
  }
  LV_ASSERT(false, "unknown memo kind");
  return {};
}

std::string_view memo_kind_description(MemoKind kind) {
  switch (kind) {
    case MemoKind::story:
      return "a story moment";
    case MemoKind::errand:
      return "an errand";
    case MemoKind::shopping:
      return "a shopping or packing list";
    case MemoKind::admin:
      return "admin";
    case MemoKind::work:
      return "work";
    case MemoKind::planning:
      return "planning for later";
  }
  LV_ASSERT(false, "unknown memo kind");
  return {};
}

std::optional<MemoKind> parse_memo_kind(std::string_view text) {
  std::string lowered = text::to_lower_full(text::trim_white_space(text));
  for (auto kind : {MemoKind::story, MemoKind::errand, MemoKind::shopping, MemoKind::admin, MemoKind::work,
                    MemoKind::planning})
    if (lowered == memo_kind_name(kind)) return kind;
  return std::nullopt;
}

// ---------------------------------------------------------------- note text

std::optional<MemoNoteSplit> split_memo_note(std::string_view text) {
  std::size_t opening = text.starts_with("---\n") ? 4 : text.starts_with("---\r\n") ? 5 : 0;
  if (opening == 0) return std::nullopt;
  std::string_view after = text.substr(opening);
  std::size_t close = after.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  return MemoNoteSplit{std::string(after.substr(0, close + 1)), std::string(after.substr(close + 4))};
}

std::string yaml_scalar_text(std::string_view text) {
  std::string value = fold_line_breaks(text::trim_white_space(text::lossy_utf8(text)));
  std::string out;
  if (!yaml::append_text(out, value, 0)) return {};
  // " <scalar>\n": with no line break left in the text, never a block scalar.
  if (!out.starts_with(' ') || !out.ends_with('\n')) return {};
  out = out.substr(1, out.size() - 2);
  if (out.find('\n') != std::string::npos) return {};
  return out;
}

std::optional<MemoRecord> memo_record_from_text(const fs::path& note, std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  auto split = split_memo_note(text);
  if (!split) return std::nullopt;
  auto entries = read_top_mapping(split->frontmatter);
  if (!entries || has_duplicate_keys(*entries)) return std::nullopt;

  MemoRecord record;
  record.path = note;
  if (auto kind = string_field(*entries, "memo_kind")) record.kind = parse_memo_kind(*kind);
  record.memo_kind_by = string_field(*entries, "memo_kind_by");
  record.memo_about = string_field(*entries, "memo_about");
  record.captured_at = string_field(*entries, "captured_at");
  record.source_file = string_field(*entries, "source_file");
  if (auto transcription = string_field(*entries, "transcription")) {
    record.transcript = std::move(*transcription);
  } else if (auto at = split->rest.find("## Transcription"); at != std::string::npos) {
    std::string_view section = std::string_view(split->rest).substr(at + 16);
    section = section.substr(0, section.find("\n## "));
    record.transcript = trimmed(section);
  }
  return record;
}

std::optional<MemoRecord> read_memo_record(const fs::path& note) {
  auto text = read_file(note);
  if (!text) return std::nullopt;
  return memo_record_from_text(note, *text);
}

Result<std::string> rewrite_memo_note(const fs::path& note, std::string_view text, MemoKind kind,
                                      std::string_view by, std::string_view about) {
  const std::string shown = display(note);
  if (!text::is_valid_utf8(text))
    return fail(fmt::format("could not read {}: the file is not valid UTF-8", shown));
  auto split = split_memo_note(text);
  if (!split) return fail(fmt::format("{} has no frontmatter", shown));
  const std::string& fm = split->frontmatter;
  auto entries = read_top_mapping(fm);
  if (!entries) return fail(fmt::format("{} has frontmatter that is not a YAML mapping", shown));

  // The reader counts characters (a leading byte order mark not included); lines are cut at LF.
  std::vector<std::size_t> char_at;
  for (std::size_t i = fm.starts_with("\xEF\xBB\xBF") ? 3 : 0; i < fm.size(); ++i)
    if ((static_cast<unsigned char>(fm[i]) & 0xC0) != 0x80) char_at.push_back(i);
  char_at.push_back(fm.size());
  auto byte_of = [&](std::size_t index) { return char_at[std::min(index, char_at.size() - 1)]; };
  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i + 1 < fm.size(); ++i)
    if (fm[i] == '\n') line_starts.push_back(i + 1);
  auto line_of = [&](std::size_t byte) {
    return static_cast<std::size_t>(std::upper_bound(line_starts.begin(), line_starts.end(), byte) -
                                    line_starts.begin()) -
           1;
  };

  // Every memo entry goes with all the lines its value spans, so no continuation line
  // of an earlier multi-line value is left behind.
  std::vector<bool> dropped(line_starts.size(), false);
  std::vector<TopEntry> others;
  for (const auto& e : *entries) {
    if (!(e.key_is_string && e.key && is_memo_key(*e.key))) {
      others.push_back(e);
      continue;
    }
    std::size_t first = byte_of(e.begin), last = std::max(first, byte_of(e.end) - (e.end > e.begin ? 1 : 0));
    for (std::size_t line = line_of(first); line <= line_of(last); ++line) dropped[line] = true;
  }
  std::string rebuilt;
  for (std::size_t line = 0; line < line_starts.size(); ++line) {
    if (dropped[line]) continue;
    std::size_t begin = line_starts[line];
    std::size_t end = line + 1 < line_starts.size() ? line_starts[line + 1] - 1 : fm.size();
    if (end > begin && fm[end - 1] == '\n') --end;
    if (end > begin && fm[end - 1] == '\r') --end;
    rebuilt.append(fm, begin, end - begin);
    rebuilt += '\n';
  }
  if (!rebuilt.empty()) rebuilt.pop_back();  // lines joined by LF, none after the last
  rebuilt += fmt::format("\nmemo_kind: {}\nmemo_kind_by: {}\n", memo_kind_name(kind), yaml_scalar_text(by));
  if (!text::trim_white_space(about).empty())
    rebuilt += fmt::format("memo_about: {}\n", yaml_scalar_text(about));
  std::string updated = "---\n" + rebuilt + "---" + split->rest;

  // Write only what reads back with the same other entries and the new memo values.
  auto check_entries = read_top_mapping(rebuilt);
  auto check = memo_record_from_text(note, updated);
  bool same_others = false;
  if (check_entries) {
    std::vector<TopEntry> kept;
    for (const auto& e : *check_entries)
      if (!(e.key_is_string && e.key && is_memo_key(*e.key))) kept.push_back(e);
    same_others = std::ranges::equal(kept, others, [](const TopEntry& a, const TopEntry& b) {
      return a.key == b.key && a.key_is_string == b.key_is_string && a.text == b.text;
    });
  }
  if (!check || !same_others || check->kind != kind)
    return fail(fmt::format("{} has frontmatter that cannot be rewritten safely", shown));
  return updated;
}

Result<MemoRecord> set_memo_kind(const fs::path& note, MemoKind kind, std::string_view by,
                                 std::string_view about) {
  const std::string shown = display(note);
  auto text = read_file(note);
  if (!text) return fail(fmt::format("could not read {}: {}", shown, text.error().display()));
  auto updated = rewrite_memo_note(note, *text, kind, by, about);
  if (!updated) return fail(std::move(updated.error()));
  if (auto written = utils::atomic_write(note, *updated); !written)
    return fail(fmt::format("could not write {}: {}", shown, written.error().display()));
  auto record = read_memo_record(note);
  if (!record) return fail(fmt::format("{} could not be read back", shown));
  return *record;
}

// ---------------------------------------------------------------- cues

namespace {

struct CueGroup {
  MemoKind kind;
  std::vector<std::string_view> phrases;
};

const std::vector<CueGroup>& cue_groups() {
  static const std::vector<CueGroup> groups = {
      {MemoKind::shopping, {"köpa",           "köper",        "handla",       "inköp",    "inköpslista",
                            "handlingslista", "ta med",       "tar med",      "beställa", "ostaa",
                            "ostettava",      "ostoslista",   "ostokset",     "kauppaan", "tilata",
                            "ota mukaan",     "ottaa mukaan", "tuoda mukana", "buy",      "shopping",
                            "shopping list",  "groceries",    "grocery",      "pick up",  "order some"}},
      {MemoKind::planning,
       {"nästa säsong", "till nästa säsong", "nästa år", "nästa vecka", "ensi kaudeksi", "ensi kaudella",
        "ensi kesänä", "ensi vuonna", "next season", "next year", "next week"}},
      {MemoKind::errand,
       {"att göra", "kom ihåg", "glöm inte", "inte glömma", "måste fixa", "behöver fixa", "måste ringa",
        "muista", "muistaa", "pitää hoitaa", "pitää soittaa", "to do", "todo", "to-do", "remember to",
        "don t forget", "need to call", "need to fix"}},
      {MemoKind::admin,
       {"faktura",      "fakturan",     "räkning",  "räkningen", "betala",     "deklaration", "deklarationen",
        "försäkring",   "försäkringen", "blankett", "lasku",     "laskun",     "maksaa",      "vakuutus",
        "veroilmoitus", "lomake",       "invoice",  "insurance", "tax return", "pay the"}},
      {MemoKind::work,
       {"kunden", "kundmöte", "mötet med", "sprint", "pull request", "asiakas", "asiakkaan", "palaveri",
        "client", "customer", "deadline", "the meeting with"}},
  };
  return groups;
}

// Maximal runs of Unicode letters and numbers; everything else separates words.
std::vector<std::string_view> cut_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::int64_t i = 0;
  const auto n = static_cast<std::int64_t>(s.size());
  std::int64_t start = -1;
  while (i < n) {
    std::int64_t at = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    bool in_word = c >= 0 && text::is_alphanumeric(static_cast<char32_t>(c));
    if (in_word && start < 0) start = at;
    if (!in_word && start >= 0) {
      words.push_back(s.substr(start, at - start));
      start = -1;
    }
  }
  if (start >= 0) words.push_back(s.substr(start));
  return words;
}

bool contains_run(const std::vector<std::string_view>& words, const std::vector<std::string_view>& run) {
  if (run.empty() || run.size() > words.size()) return false;
  for (std::size_t i = 0; i + run.size() <= words.size(); ++i)
    if (std::equal(run.begin(), run.end(), words.begin() + i)) return true;
  return false;
}

}  // namespace

std::optional<KindSuggestion> classify_memo_text(std::string_view text) {
  std::string lowered = text::to_lower_full(text);
  auto words = cut_words(lowered);
  std::vector<std::string> matched;
  const CueGroup* best = nullptr;
  std::size_t best_count = 0;
  for (const auto& group : cue_groups()) {
    std::size_t count = 0;
    for (std::string_view phrase : group.phrases) {
      if (!contains_run(words, cut_words(phrase))) continue;
      bool overlaps = std::ranges::any_of(matched, [&](const std::string& m) {
        return m.find(phrase) != std::string::npos || phrase.find(m) != std::string_view::npos;
      });
      if (overlaps) continue;
      matched.emplace_back(phrase);
      ++count;
    }
    if (count > 0 && (!best || count > best_count)) {
      best = &group;
      best_count = count;
    }
  }
  if (matched.size() < 2 || !best) return std::nullopt;
  return KindSuggestion{best->kind, std::move(matched)};
}

// ---------------------------------------------------------------- lookup

Result<fs::path> find_voice_memo_record(const fs::path& vault, std::string_view reference) {
  std::string wanted_ref = trimmed(reference);
  if (wanted_ref.empty()) return fail("no voice memo named");
  const fs::path library = vault / "Registry";

  // A path is its own answer only when, links followed, it is a voice-memo note of
  // this vault; a note elsewhere would otherwise be rewritten by set_memo_kind.
  fs::path given(wanted_ref);
  fs::path candidate = given.is_absolute() ? given : vault / given;
  std::error_code ec;
  if (candidate.extension() == ".md" && fs::is_regular_file(candidate, ec)) {
    std::error_code ec_note, ec_library;
    fs::path note = fs::canonical(candidate, ec_note);
    fs::path root = fs::canonical(library, ec_library);
    if (!ec_note && !ec_library) {
      fs::path below = note.lexically_relative(root);
      if (in_voice_region(below)) return library / below;
    }
  }

  const std::string wanted_name = last_component(wanted_ref).value_or(wanted_ref);
  const std::string wanted_stem = text::path_text(fs::path(wanted_name).stem());

  // Depth first, each folder's entries by name, links never followed.
  std::vector<std::pair<fs::path, fs::path>> folders{{library, fs::path()}};
  while (!folders.empty()) {
    auto [folder, below] = std::move(folders.back());
    folders.pop_back();
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      entries.push_back(*it);
    ec.clear();
    std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename(); });
    std::vector<std::pair<fs::path, fs::path>> subfolders;
    for (const auto& entry : entries) {
      std::error_code type_ec;
      auto status = entry.symlink_status(type_ec);
      if (type_ec) continue;
      fs::path name = entry.path().filename();
      if (fs::is_directory(status)) {
        if (!is_media_folder(name.native())) subfolders.emplace_back(entry.path(), below / name);
        continue;
      }
      if (!fs::is_regular_file(status) || !in_voice_region(below / name)) continue;
      if (text::path_text(name.stem()) == wanted_stem) return entry.path();
      auto record = read_memo_record(entry.path());
      if (record && record->source_file == wanted_name) return entry.path();
    }
    folders.insert(folders.end(), std::make_move_iterator(subfolders.rbegin()),
                   std::make_move_iterator(subfolders.rend()));
  }
  return fail(
      fmt::format("there is no voice memo `{}` in this vault's library (give its record, "
                  "Registry/\u2026/voice/\u2026/<name>.md)",
                  wanted_ref));
}

// ---------------------------------------------------------------- verdicts

MemoVerdict describe_memo_kind(const MemoRecord& record) {
  std::string by = record.memo_kind_by.value_or("someone");
  if (record.kind == MemoKind::story) return {MemoVerdict::Story{by}};
  if (record.kind) return {MemoVerdict::NotStory{*record.kind, by, record.memo_about.value_or("")}};
  if (text::trim_white_space(record.transcript).empty())
    return {MemoVerdict::NotRead{"it has no transcript yet"}};
  if (auto suggestion = classify_memo_text(record.transcript))
    return {MemoVerdict::NotStory{suggestion->kind, "rules",
                                  "it says " + fmt::format("{}", fmt::join(suggestion->markers, ", "))}};
  return {MemoVerdict::NotRead{"nobody has read it and said what it is about"}};
}

FilmMemoCheck check_film_memo(const fs::path& vault, std::string_view label, const fs::path& note,
                              FilmMemoNeed need, const std::optional<std::string>& asked) {
  const bool required = need == FilmMemoNeed::required;
  const std::string shown = vault_display_path(vault, note);
  auto record = read_memo_record(note);
  if (!record) {
    if (!required) return {FilmMemoOutcome::Pass, {}};
    return {FilmMemoOutcome::Refuse, fmt::format("{}: its record {} cannot be read", label, shown)};
  }
  std::string asked_words = asked ? trimmed(*asked) : std::string();
  auto verdict = describe_memo_kind(*record);
  if (std::holds_alternative<MemoVerdict::Story>(verdict.value)) return {FilmMemoOutcome::Pass, {}};
  if (const auto* not_story = std::get_if<MemoVerdict::NotStory>(&verdict.value)) {
    std::string_view what = memo_kind_description(not_story->kind);
    if (!asked_words.empty())
      return {FilmMemoOutcome::Note, fmt::format("{} is {} ({}), used because the person asked: \"{}\"",
                                                 label, what, shown, asked_words)};
    std::string about = not_story->about.empty() ? std::string() : ": " + not_story->about;
    return {FilmMemoOutcome::Refuse,
            fmt::format(
                "{} is {} ({}, said by {}{}): never a film's sound or subject. Leave it out, or use it only "
                "when the person asked for it in their own words (`asked`)",
                label, what, shown, not_story->by, about)};
  }
  const auto& not_read = std::get<MemoVerdict::NotRead>(verdict.value);
  if (!required || !asked_words.empty()) return {FilmMemoOutcome::Pass, {}};
  return {
      FilmMemoOutcome::Refuse,
      fmt::format(
          "{} has not been read ({}). Read it first: `memo_kind memo={}` shows what it says; when it is a "
          "moment of their life, record that with kind=story and what it is about, and render again",
          label, not_read.reason, shown)};
}

std::string vault_display_path(const fs::path& vault, const fs::path& path) {
  // Components as a path walk sees them: no empty ones from repeated or trailing
  // separators, no "." after the first.
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p) {
      if (part.empty() || (part == "." && !out.empty())) continue;
      out.push_back(part);
    }
    return out;
  };
  auto base = parts(vault), full = parts(path);
  if (base.size() > full.size() || !std::equal(base.begin(), base.end(), full.begin()))
    return text::path_text(path);
  fs::path rest;
  for (auto it = full.begin() + static_cast<std::ptrdiff_t>(base.size()); it != full.end(); ++it) rest /= *it;
  std::string shown = text::path_text(rest);
  std::ranges::replace(shown, '\\', '/');
  return shown;
}

}  // namespace lumvale::services
