// A pull reader of YAML events over libyaml, for record readers that stream one
// document straight into their fields instead of building a tree first.
//
// Only what a record needs is exposed: collections opening and closing, scalars with
// their text and whether they may be resolved (plain and untagged, so `'null'` stays
// text while `null` is null), aliases, and where each event starts. Notes are outside
// input, so the reader caps what a hostile one can cost: the text's size and the
// nesting depth of collections. Anchors are ignored and aliases are never expanded.
#pragma once

#include <functional>
#include <span>

#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumvale::yaml {

namespace detail {
struct QuickEvent;
}

// A position as people count it: line and column from 1 (columns in characters).
struct Mark {
  std::uint32_t line = 0;  // 0: no position
  std::uint32_t column = 0;
};

enum class Event : std::uint8_t {
  end,
  mapping_start,
  mapping_end,
  sequence_start,
  sequence_end,
  scalar,
  alias
};

// A scalar of the document. `plain` is true for a plain scalar without a tag, the only
// kind the record's rules resolve as null, a boolean or a number; quoted and block
// scalars, and scalars tagged `!` or `!!str`, are text. Other tags are ignored.
struct Scalar {
  std::string_view text;  // valid until the reader moves on
  bool plain = true;
  Mark mark;
};

struct Options {
  std::size_t max_bytes = std::size_t{16} << 20;  // a long transcript is well under 1 MiB
  int max_depth = 64;                             // collections open at once
  // Read text in the block form our emitter writes with the quick scanner
  // (core/yaml/quick_scan.h) instead of libyaml. Its events are the same but carry no
  // positions, so a reader that reports an error should read the text again without
  // it to say where.
  bool quick_scan = false;
};

class EventReader {
 public:
  explicit EventReader(std::string_view text, Options options = {});
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event of the stream's one document. Event::end when the document (or an
  // empty stream) is over; a second document, a syntax error, an over-long text or too
  // deep a nesting is an error with its position. Keeps returning Event::end after.
  Result<Event> next();

  // With the current event the start of a node (a collection's start, a scalar or an
  // alias), moves past that whole node; the next call of next() gives what follows it.
  Result<void> skip();

  Event event() const { return event_; }
  // The current scalar (Event::scalar).
  Scalar scalar() const;
  // The current alias's anchor name (Event::alias).
  std::string_view alias() const;
  // Where the current event starts (no position when quick-scanned).
  Mark mark() const { return mark_; }
  // Whether the text was read by the quick scanner, so events carry no positions.
  bool quick_scanned() const { return quick_; }
  // Collections open, the current one included when the event starts it.
  int depth() const { return depth_; }

  // `message` followed by " at line L column C" (nothing when `at` has no position).
  static Error error_at(std::string message, Mark at);
  Error error_here(std::string message) const { return error_at(std::move(message), mark_); }

 private:
  Error syntax_error() const;
  Mark mark_of_offset(std::size_t offset) const;
  void release_event();
  Result<Event> next_quick();
  Result<Event> next_libyaml();

  yaml_parser_t parser_{};
  yaml_event_t raw_{};
  bool parser_ready_ = false;
  bool has_raw_ = false;
  bool finished_ = false;
  bool seen_document_ = false;
  bool quick_ = false;
  std::string_view text_;
  Options options_;
  std::vector<detail::QuickEvent> quick_events_;
  std::string quick_arena_;
  std::size_t quick_next_ = 0;
  Event event_ = Event::end;
  Mark mark_;
  int depth_ = 0;
};

// The found-part of a type error for the reader's current event: the scalar as
// yaml::describe gives it, "sequence", "map", "alias `*a`" or "end of mapping".
std::string describe_event(const EventReader& reader);

// Reads a mapping whose fields are all required. The reader stands on its
// mapping_start; for each key of `keys` read_field(index) is called with the reader on
// the value's first event and must leave it on the value's last. Other keys are skipped
// with their values; a key given twice ("duplicate field `x`") and a missing one
// ("missing field `x`", at the mapping's start) are errors.
Result<void> read_required_fields(EventReader& reader, std::span<const std::string_view> keys,
                                  const std::function<Result<void>(std::size_t)>& read_field);

// "invalid type: <current event>, expected <expected>" at the reader's position.
Error invalid_type_here(const EventReader& reader, std::string_view expected);

}  // namespace lumvale::yaml
