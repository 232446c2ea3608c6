#include "core/models/asset/asset_status.h"

#include <fmt/format.h>

namespace lumvale::asset {

std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, ", text);
  if (expected.empty()) {
    out += "there are no variants";
  } else if (expected.size() == 1) {
    out += fmt::format("expected `{}`", expected[0]);
  } else if (expected.size() == 2) {
    out += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  } else {
    out += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) out += ", ";
      out += fmt::format("`{}`", expected[i]);
    }
  }
  return out;
}

bool media_work_finished(std::optional<VisualStatus> visual, std::optional<AudioStatus> audio) {
  const bool visual_done =
      visual && (*visual == VisualStatus::done || *visual == VisualStatus::not_applicable);
  const bool audio_done = audio && (*audio == AudioStatus::done || *audio == AudioStatus::not_applicable ||
                                    *audio == AudioStatus::cancelled);
  return visual_done && audio_done;
}

AssetStatus status_after_worker(AssetStatus current, std::optional<VisualStatus> visual,
                                std::optional<AudioStatus> audio) {
  return media_work_finished(visual, audio) ? AssetStatus::done : current;
}

}  // namespace lumvale::asset
