#include "core/edition.h"

#include <string>
#include <system_error>
#include <vector>

namespace lumvale {
namespace fs = std::filesystem;

namespace {

// Follows links; any error (missing path, no access) counts as "not a folder".
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The own edition first, then the other seven in table order.
std::vector<Edition> search_order(Edition own) {
  std::vector<Edition> order{own};
  for (Edition e : kAllEditions)
    if (e != own) order.push_back(e);
  return order;
}

}  // namespace

std::optional<Edition> edition_from_key(std::string_view key) {
  for (Edition e : kAllEditions)
    if (edition_key(e) == key) return e;
  return std::nullopt;
}

std::string workstreams_folder(Edition e) {
  return "Notes/" + std::string(edition_key(e)) + "/workstreams";
}

fs::path find_edition_marker_path(const fs::path& folder, Edition own) {
  fs::path own_marker = folder / edition_folder(own);
  if (is_folder(own_marker)) return own_marker;
  for (Edition e : kAllEditions) {
    if (e == own) continue;
    fs::path candidate = folder / edition_folder(e);
    if (is_folder(candidate)) return candidate;
  }
  return own_marker;
}

std::optional<Edition> edition_from_marker_folder(const fs::path& folder, Edition own) {
  if (is_folder(folder / edition_folder(own))) return std::nullopt;
  for (Edition e : kAllEditions) {
    if (e == own || e == Edition::lumvale) continue;
    if (is_folder(folder / edition_folder(e))) return e;
  }
  return std::nullopt;
}

Edition detect_vault_edition(const fs::path& vault, Edition own) {
  const auto order = search_order(own);
  for (Edition e : order) {  // marker folder and own studios folder together
    auto studios = edition_specific_studios_folder(e);
    if (studios && is_folder(vault / edition_folder(e)) && is_folder(vault / *studios)) return e;
  }
  for (Edition e : order) {  // an own studios folder alone
    auto studios = edition_specific_studios_folder(e);
    if (studios && is_folder(vault / *studios)) return e;
  }
  if (is_folder(vault / edition_folder(own))) return own;
  for (Edition e : order) {
    if (e == Edition::lumvale) continue;
    if (is_folder(vault / edition_folder(e))) return e;
  }
  return own;
}

}  // namespace lumvale
