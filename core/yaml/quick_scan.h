// A fast path for the block form our own emitter writes. Nearly every front-matter
// block in a vault was last written by us, and libyaml spends most of a note's
// reading time decoding and scanning it character by character (a long transcript
// above all). This scanner takes the one narrow form we write:
//
//   key: plain text            key: 'single quoted'       key: []
//   key: |2-                   key:                       key:
//     literal lines              - item                     - key: value
//                                                             key: value
//
// (keys of letters, digits, '_' and '-'; lists only under top-level keys; no tabs, CR,
// comments, flow collections, tags, anchors or double quotes) and gives exactly the
// events libyaml gives for it, without positions. Anything else, however valid, it
// declines, and libyaml reads the text instead. The fuzz target of the asset record
// holds the two to the same events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/yaml/event_reader.h"

namespace lumvale::yaml::detail {

struct QuickEvent {
  Event kind;
  bool plain = false;        // a plain scalar (the others are quoted or literal)
  bool in_arena = false;     // the scalar's text is in the arena, not the input
  std::uint32_t offset = 0;  // of the scalar's text
  std::uint32_t length = 0;
};

// Scans `text` into `events` (a scalar's text either a part of `text` or of `arena`),
// or returns false when the text is not in the form above.
bool quick_scan(std::string_view text, std::vector<QuickEvent>& events, std::string& arena);

}  // namespace lumvale::yaml::detail
