#include "core/yaml/quick_scan.h"

#include <cstring>

#include "core/yaml/characters.h"

namespace lumvale::yaml::detail {

namespace {

constexpr std::size_t kNpos = std::string_view::npos;

bool is_key_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_key_char(char c) { return is_key_start(c) || c == '-'; }

// Only LF, and characters that stand for themselves: no tab, CR, control characters,
// invalid UTF-8 or characters libyaml takes for line breaks.
bool has_only_plain_characters(std::string_view t) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  for (std::size_t i = 0; i < t.size();) {
    // Eight bytes at a time while they are all in 0x20..0x7E (the usual case).
    if (i + 8 <= t.size()) {
      std::uint64_t w;
      std::memcpy(&w, t.data() + i, 8);
      const std::uint64_t del = w ^ (0x7F * kOnes);
      if (((w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) | ((del - kOnes) & ~del & kHigh)) == 0) {
        i += 8;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(t[i]);
    if ((b >= 0x20 && b < 0x7F) || b == '\n') {
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t n = decode_utf8(t, i, c);
    if (n == 0 || !is_printable(c)) return false;
    i += n;
  }
  return true;
}

// A one-line plain scalar that libyaml reads as exactly this text: nothing that would
// start another token, end the scalar early or begin a comment.
bool is_simple_plain(std::string_view v) {
  if (v.empty()) return false;
  static constexpr std::string_view kNoStart = " ?:,[]{}#&*!|>'\"%@`";
  if (kNoStart.find(v.front()) != kNpos) return false;
  if (v.front() == '-' && (v.size() == 1 || v[1] == ' ')) return false;
  if (v.back() == ' ' || v.back() == ':') return false;
  return v.find(": ") == kNpos && v.find(" #") == kNpos;
}

class Scanner {
 public:
  Scanner(std::string_view t, std::vector<QuickEvent>& events, std::string& arena)
      : t_(t), events_(events), arena_(arena) {}

  bool run() {
    if (t_.empty()) return true;  // no document: no events
    if (t_.size() >= UINT32_MAX || !has_only_plain_characters(t_)) return false;
    emit(Event::mapping_start);
    while (p_ < t_.size()) {
      if (!is_key_start(t_[p_]) || !key() || !value_of_key(0)) return false;
    }
    emit(Event::mapping_end);
    return true;
  }

 private:
  void emit(Event kind) { events_.push_back({kind}); }
  void emit_text(std::size_t offset, std::size_t length, bool plain) {
    events_.push_back({Event::scalar, plain, false, static_cast<std::uint32_t>(offset),
                       static_cast<std::uint32_t>(length)});
  }
  void emit_arena(std::size_t offset) {
    events_.push_back({Event::scalar, false, true, static_cast<std::uint32_t>(offset),
                       static_cast<std::uint32_t>(arena_.size() - offset)});
  }

  std::size_t line_end(std::size_t from) const {
    const std::size_t e = t_.find('\n', from);
    return e == kNpos ? t_.size() : e;
  }
  // Moves past the line break at `e` (or stays at the end of the text).
  void next_line(std::size_t e) { p_ = e < t_.size() ? e + 1 : e; }
  bool line_starts_with(std::string_view prefix) const { return t_.substr(p_).starts_with(prefix); }
  bool at_line_end() const { return p_ >= t_.size() || t_[p_] == '\n'; }

  // Whether a key and ": " or ":" and a line end start at `at`.
  bool key_follows(std::size_t at) const {
    if (at >= t_.size() || !is_key_start(t_[at])) return false;
    std::size_t q = at;
    while (q < t_.size() && is_key_char(t_[q])) ++q;
    return q < t_.size() && t_[q] == ':' && (q + 1 == t_.size() || t_[q + 1] == ' ' || t_[q + 1] == '\n');
  }

  // A key and its colon; libyaml refuses simple keys past 1024 characters.
  bool key() {
    const std::size_t start = p_;
    while (p_ < t_.size() && is_key_char(t_[p_])) ++p_;
    if (p_ == start || p_ - start > 1000 || p_ >= t_.size() || t_[p_] != ':') return false;
    emit_text(start, p_ - start, true);
    ++p_;
    return true;
  }

  // After "key:" whose key stands at column `indent`.
  bool value_of_key(int indent) {
    if (at_line_end()) {
      next_line(p_);
      if (indent == 0 && line_starts_with("  - ")) return sequence();
      emit_text(p_, 0, true);  // nothing: an empty plain scalar
      return true;
    }
    if (t_[p_] != ' ') return false;
    ++p_;
    return inline_value(indent);
  }

  // A value that starts on the line of its key or dash at column `indent`.
  bool inline_value(int indent) {
    if (p_ >= t_.size()) return false;
    switch (t_[p_]) {
      case '\'':
        return single_quoted();
      case '|':
        return literal(indent);
      case '[':
        if (!line_starts_with("[]")) return false;
        p_ += 2;
        if (!at_line_end()) return false;
        next_line(p_);
        emit(Event::sequence_start);
        emit(Event::sequence_end);
        return true;
      default: {
        const std::size_t e = line_end(p_);
        if (!is_simple_plain(t_.substr(p_, e - p_))) return false;
        emit_text(p_, e - p_, true);
        next_line(e);
        return true;
      }
    }
  }

  bool single_quoted() {
    const std::size_t start = ++p_;
    bool doubled = false;
    std::size_t q = start;
    for (;;) {
      q = t_.find_first_of("'\n", q);
      if (q == kNpos || t_[q] == '\n') return false;  // runs onto another line
      if (q + 1 < t_.size() && t_[q + 1] == '\'') {
        doubled = true;
        q += 2;
        continue;
      }
      break;
    }
    p_ = q + 1;
    if (!at_line_end()) return false;
    if (!doubled) {
      emit_text(start, q - start, false);
    } else {
      const std::size_t offset = arena_.size();
      for (std::size_t i = start; i < q; ++i) {
        arena_ += t_[i];
        if (t_[i] == '\'') ++i;
      }
      emit_arena(offset);
    }
    next_line(p_);
    return true;
  }

  // `|`, `|-` or `|+`, optionally with the indicator 2, under a key or dash at column
  // `indent`; its lines are indented by indent + 2.
  bool literal(int indent) {
    ++p_;
    const bool indicator = p_ < t_.size() && t_[p_] == '2';
    if (indicator) ++p_;
    char chomp = ' ';
    if (p_ < t_.size() && (t_[p_] == '-' || t_[p_] == '+')) chomp = t_[p_++];
    if (p_ >= t_.size() || t_[p_] != '\n') return false;
    ++p_;
    const std::size_t content_indent = static_cast<std::size_t>(indent) + 2;
    const std::size_t offset = arena_.size();
    std::size_t empty_lines = 0;
    bool content = false;
    while (p_ < t_.size()) {
      const std::size_t e = t_.find('\n', p_);
      if (e == kNpos) return false;  // a last line without its break: left to libyaml
      const std::string_view line = t_.substr(p_, e - p_);
      const std::size_t spaces = std::min(line.find_first_not_of(' '), line.size());
      if (line.empty()) {
        ++empty_lines;
        p_ = e + 1;
        continue;
      }
      if (spaces == line.size() && spaces <= content_indent) return false;  // blank-only lines
      if (spaces < content_indent) break;                                   // the block is over
      // Without the indicator libyaml takes the first line's indentation as the block's.
      if (!content && !indicator && spaces != content_indent) return false;
      arena_.append(content ? empty_lines + 1 : empty_lines, '\n');
      arena_.append(line.substr(content_indent));
      content = true;
      empty_lines = 0;
      p_ = e + 1;
    }
    if (chomp == '+')
      arena_.append(content ? empty_lines + 1 : empty_lines, '\n');
    else if (chomp == ' ' && content)
      arena_ += '\n';
    emit_arena(offset);
    return true;
  }

  // A block sequence at column 2 under a top-level key.
  bool sequence() {
    emit(Event::sequence_start);
    while (line_starts_with("  - ")) {
      p_ += 4;
      if (key_follows(p_)) {
        if (!item_mapping()) return false;
      } else if (!inline_value(2)) {
        return false;
      }
    }
    emit(Event::sequence_end);
    return true;
  }

  // A mapping as a sequence item, its keys at column 4.
  bool item_mapping() {
    emit(Event::mapping_start);
    do {
      if (!key() || !value_of_key(4)) return false;
    } while (line_starts_with("    ") && key_follows(p_ + 4) && (p_ += 4, true));
    emit(Event::mapping_end);
    return true;
  }

  std::string_view t_;
  std::size_t p_ = 0;
  std::vector<QuickEvent>& events_;
  std::string& arena_;
};

}  // namespace

bool quick_scan(std::string_view text, std::vector<QuickEvent>& events, std::string& arena) {
  events.clear();
  arena.clear();
  return Scanner(text, events, arena).run();
}

}  // namespace lumvale::yaml::detail
