#include "core-lib/services/output_redactor.h"

#include <algorithm>
#include <utility>

namespace lumvale::services {

OutputRedactor::OutputRedactor(std::vector<std::string> secrets, std::string mask, std::size_t keep_limit)
    : mask_(std::move(mask)), keep_limit_(keep_limit) {
  for (auto& s : secrets) {
    if (s.empty()) continue;
    longest_ = std::max(longest_, s.size());
    secrets_.push_back(std::move(s));
  }
  // Longest first, so that where one secret begins another, the whole longer one is hidden.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void OutputRedactor::keep(std::string_view bytes) {
  if (keep_limit_ == 0 || bytes.empty()) return;
  if (bytes.size() >= keep_limit_) {
    kept_.assign(bytes.substr(bytes.size() - keep_limit_));
    return;
  }
  kept_.append(bytes);
  if (kept_.size() > keep_limit_) kept_.erase(0, kept_.size() - keep_limit_);
}

void OutputRedactor::scan(bool more_may_follow) {
  const std::string_view text = pending_;
  std::size_t passed = 0;  // bytes before this are handled
  std::size_t i = 0;
  std::size_t hold_from = text.size();
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const std::string* match = nullptr;
    bool could_grow = false;
    for (const auto& s : secrets_) {
      if (rest.size() >= s.size()) {
        if (!match && rest.compare(0, s.size(), s) == 0) match = &s;
      } else if (more_may_follow && std::string_view(s).starts_with(rest)) {
        // A longer secret may still complete here; wait for the next chunk before
        // deciding, even when a shorter secret is already complete.
        could_grow = true;
        break;
      }
    }
    if (could_grow) {
      hold_from = i;
      break;
    }
    if (match) {
      keep(text.substr(passed, i - passed));
      keep(mask_);
      i += match->size();
      passed = i;
    } else {
      ++i;
    }
  }
  keep(text.substr(passed, hold_from - passed));
  pending_.erase(0, hold_from);
}

void push_output_chunk(OutputRedactor& redactor, std::string_view chunk) {
  redactor.pending_.append(chunk);
  redactor.scan(true);
}

}  // namespace lumvale::services
