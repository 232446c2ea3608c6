#include "core-lib/utils/folder_changes.h"

#include <atomic>
#include <utility>

namespace lumvale::utils {
namespace {

std::atomic<bool> g_watch_live{false};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The next component of `path` from `pos` (separators skipped), advancing `pos`.
std::string_view next_component(std::string_view path, std::size_t& pos) {
  while (pos < path.size() && is_separator(path[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < path.size() && !is_separator(path[pos])) ++pos;
  return path.substr(start, pos - start);
}

}  // namespace

bool PathComponentLess::operator()(std::string_view a, std::string_view b) const {
  std::size_t i = 0, j = 0;
  for (;;) {
    const std::string_view x = next_component(a, i);
    const std::string_view y = next_component(b, j);
    if (x.empty() || y.empty()) return x.empty() && !y.empty();
    if (x != y) return x < y;  // byte order; a leading part sorts first
  }
}

void PendingFolderChanges::add(std::string path) {
  std::lock_guard lock(mutex);
  if (overflowed) return;
  paths.insert(std::move(path));
  if (paths.size() > kMaxPaths) {
    paths.clear();
    overflowed = true;
  }
}

TakenFolderChanges take_pending_folder_changes(PendingFolderChanges& store) {
  TakenFolderChanges taken;
  std::set<std::string, PathComponentLess> paths;
  {
    std::lock_guard lock(store.mutex);
    paths.swap(store.paths);
    taken.overflowed = std::exchange(store.overflowed, false);
  }
  taken.paths.assign(std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
  return taken;
}

bool folder_watch_is_live() { return g_watch_live.load(); }
void set_folder_watch_live(bool live) { g_watch_live.store(live); }

}  // namespace lumvale::utils
