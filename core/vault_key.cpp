#include "core/vault_key.h"

#include <algorithm>

namespace lumvale {

std::string vault_folder_key(std::string_view path, PathRule rule) {
  std::string key(path);
  while (!key.empty() && key.back() == '/') key.pop_back();
  std::replace(key.begin(), key.end(), '/', '_');
  if (rule == PathRule::windows) {
    while (!key.empty() && key.back() == '\\') key.pop_back();
    std::replace(key.begin(), key.end(), '\\', '_');
    std::replace(key.begin(), key.end(), ':', '_');
  }
  return key;
}

std::filesystem::path vault_state_folder(const std::filesystem::path& cache_base, std::string_view vault_root) {
  std::string key = vault_folder_key(vault_root, PathRule::windows);
  if (key.empty()) return cache_base / "vaults";
  return cache_base / "vaults" / key;
}

}  // namespace lumvale
