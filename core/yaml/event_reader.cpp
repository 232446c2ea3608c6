#include "core/yaml/event_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/yaml/quick_scan.h"
#include "core/yaml/scalar.h"

namespace lumvale::yaml {

namespace {

Mark to_mark(const yaml_mark_t& m) {
  return {static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

bool is_text_tag(const yaml_char_t* tag) {
  if (tag == nullptr) return false;
  const char* t = reinterpret_cast<const char*>(tag);
  return std::strcmp(t, "!") == 0 || std::strcmp(t, "tag:yaml.org,2002:str") == 0;
}

}  // namespace

EventReader::EventReader(std::string_view text, Options options) : text_(text), options_(options) {
  if (text.size() > options.max_bytes) return;  // refused by the first next()
  if (options.quick_scan && detail::quick_scan(text, quick_events_, quick_arena_)) {
    quick_ = true;
    return;
  }
  LV_ASSERT(yaml_parser_initialize(&parser_) != 0, "libyaml could not allocate its parser");
  parser_ready_ = true;
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Notes are UTF-8; a stray UTF-16 mark must not switch the decoder.
  yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
}

EventReader::~EventReader() {
  release_event();
  if (parser_ready_) yaml_parser_delete(&parser_);
}

void EventReader::release_event() {
  if (has_raw_) {
    yaml_event_delete(&raw_);
    has_raw_ = false;
  }
}

Error EventReader::error_at(std::string message, Mark at) {
  if (at.line == 0) return Error(std::move(message));
  return Error(fmt::format("{} at line {} column {}", message, at.line, at.column));
}

Mark EventReader::mark_of_offset(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  Mark m{1, 1};
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++m.line;
      m.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++m.column;  // continuation bytes belong to the character before them
    }
  }
  return m;
}

Error EventReader::syntax_error() const {
  const char* problem = parser_.problem ? parser_.problem : "invalid YAML";
  switch (parser_.error) {
    case YAML_MEMORY_ERROR:
      return Error("out of memory while reading YAML");
    case YAML_READER_ERROR:
      return error_at(problem, mark_of_offset(parser_.problem_offset));
    default:
      break;
  }
  std::string message = error_at(problem, to_mark(parser_.problem_mark)).message();
  if (parser_.context) message += ", " + error_at(parser_.context, to_mark(parser_.context_mark)).message();
  return Error(std::move(message));
}

Result<Event> EventReader::next() {
  release_event();
  if (finished_) {
    event_ = Event::end;
    return Event::end;
  }
  if (text_.size() > options_.max_bytes) {
    finished_ = true;
    return fail(fmt::format("YAML text of {} bytes is larger than the limit of {} bytes", text_.size(),
                            options_.max_bytes));
  }
  return quick_ ? next_quick() : next_libyaml();
}

// The quick scanner's events are few levels deep and already checked.
Result<Event> EventReader::next_quick() {
  if (quick_next_ >= quick_events_.size()) {
    finished_ = true;
    event_ = Event::end;
    return Event::end;
  }
  event_ = quick_events_[quick_next_++].kind;
  if (event_ == Event::mapping_start || event_ == Event::sequence_start) ++depth_;
  if (event_ == Event::mapping_end || event_ == Event::sequence_end) --depth_;
  return event_;
}

Result<Event> EventReader::next_libyaml() {
  for (;;) {
    if (!yaml_parser_parse(&parser_, &raw_)) {
      finished_ = true;
      return fail(syntax_error());
    }
    has_raw_ = true;
    mark_ = to_mark(raw_.start_mark);
    switch (raw_.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        release_event();
        continue;
      case YAML_DOCUMENT_START_EVENT:
        if (seen_document_) {
          finished_ = true;
          return fail(error_here("more than one YAML document"));
        }
        seen_document_ = true;
        release_event();
        continue;
      case YAML_NO_EVENT:
      case YAML_STREAM_END_EVENT:
        finished_ = true;
        event_ = Event::end;
        return Event::end;
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT:
        if (++depth_ > options_.max_depth) {
          finished_ = true;
          return fail(error_here(fmt::format("nesting deeper than {} levels", options_.max_depth)));
        }
        event_ = raw_.type == YAML_MAPPING_START_EVENT ? Event::mapping_start : Event::sequence_start;
        return event_;
      case YAML_MAPPING_END_EVENT:
        --depth_;
        event_ = Event::mapping_end;
        return event_;
      case YAML_SEQUENCE_END_EVENT:
        --depth_;
        event_ = Event::sequence_end;
        return event_;
      case YAML_SCALAR_EVENT:
        event_ = Event::scalar;
        return event_;
      case YAML_ALIAS_EVENT:
        event_ = Event::alias;
        return event_;
    }
  }
}

Result<void> EventReader::skip() {
  if (event_ != Event::mapping_start && event_ != Event::sequence_start) return {};
  const int outside = depth_ - 1;
  for (;;) {
    LV_ASSIGN_OR_RETURN(Event e, next(), "");
    if ((e == Event::mapping_end || e == Event::sequence_end) && depth_ == outside) return {};
    if (e == Event::end) return fail(error_here("unexpected end of the YAML text"));
  }
}

Scalar EventReader::scalar() const {
  if (quick_) {
    LV_ASSERT(event_ == Event::scalar && quick_next_ > 0, "scalar() needs a scalar event");
    const detail::QuickEvent& q = quick_events_[quick_next_ - 1];
    const std::string_view source = q.in_arena ? std::string_view(quick_arena_) : text_;
    return Scalar{source.substr(q.offset, q.length), q.plain, {}};
  }
  LV_ASSERT(event_ == Event::scalar && has_raw_, "scalar() needs a scalar event");
  const auto& s = raw_.data.scalar;
  return Scalar{std::string_view(reinterpret_cast<const char*>(s.value), s.length),
                s.style == YAML_PLAIN_SCALAR_STYLE && !is_text_tag(s.tag), mark_};
}

std::string_view EventReader::alias() const {
  LV_ASSERT(event_ == Event::alias && has_raw_, "alias() needs an alias event");
  return reinterpret_cast<const char*>(raw_.data.alias.anchor);
}

std::string describe_event(const EventReader& r) {
  switch (r.event()) {
    case Event::scalar:
      return describe(r.scalar());
    case Event::sequence_start:
      return "sequence";
    case Event::mapping_start:
      return "map";
    case Event::alias:
      return fmt::format("alias `*{}`", r.alias());
    default:
      return "end of mapping";
  }
}

Result<void> read_required_fields(EventReader& r, std::span<const std::string_view> keys,
                                  const std::function<Result<void>(std::size_t)>& read_field) {
  const Mark at = r.mark();
  std::vector<bool> seen(keys.size(), false);
  for (;;) {
    LV_ASSIGN_OR_RETURN(Event e, r.next(), "");
    if (e == Event::mapping_end) break;
    const Mark key_at = r.mark();
    std::size_t idx = keys.size();
    if (e == Event::scalar) {
      idx = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), r.scalar().text) - keys.begin());
    } else {
      LV_RETURN_IF_ERROR(r.skip(), "");
    }
    LV_ASSIGN_OR_RETURN(e, r.next(), "");
    if (idx == keys.size()) {
      LV_RETURN_IF_ERROR(r.skip(), "");
      continue;
    }
    if (seen[idx]) return fail(EventReader::error_at(fmt::format("duplicate field `{}`", keys[idx]), key_at));
    seen[idx] = true;
    LV_RETURN_IF_ERROR(read_field(idx), "");
  }
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!seen[i]) return fail(EventReader::error_at(fmt::format("missing field `{}`", keys[i]), at));
  return {};
}

Error invalid_type_here(const EventReader& r, std::string_view expected) {
  return r.error_here(fmt::format("invalid type: {}, expected {}", describe_event(r), expected));
}

}  // namespace lumvale::yaml
