// Arbitrary text as one side of a merge: reading it must never fail or crash, the front
// matter is always a mapping, and the body is always the end of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core-lib/services/merge_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumvale::services;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  NoteSide side = split_note_mapping(input);
  if (side.front_matter.kind != YamlValue::Kind::mapping) std::abort();
  if (!input.ends_with(side.body)) std::abort();
  (void)group_anchor_present("transcription", side.front_matter, side.body);
  (void)group_anchor_present("caption", side.front_matter, side.body);
  (void)is_generated_group_name(side.front_matter.find("name"));
  for (const auto& [key, value] : side.front_matter.entries) {
    if (key.is_string()) (void)derived_entity_field(entity_folder_of(key.text), key.text);
    if (value.is_string()) (void)is_later_timestamp(value.text, key.text);
  }
  return 0;
}
