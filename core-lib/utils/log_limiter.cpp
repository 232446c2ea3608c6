#include "core-lib/utils/log_limiter.h"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lumvale::utils {
namespace {

struct Entry {
  std::string value;
  std::chrono::steady_clock::time_point at;
};

}  // namespace

bool once_per_ten_minutes(std::string_view key, std::string_view value) {
  static std::mutex mutex;
  static std::unordered_map<std::string, Entry> table;  // one entry per key, never pruned
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  auto [it, inserted] = table.try_emplace(std::string(key), Entry{std::string(value), now});
  if (inserted) return true;
  if (it->second.value != value || now - it->second.at >= std::chrono::seconds(600)) {
    it->second = Entry{std::string(value), now};
    return true;
  }
  return false;
}

}  // namespace lumvale::utils
