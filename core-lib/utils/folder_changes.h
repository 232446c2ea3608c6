// What a folder watcher saw since it was last asked: a set of changed paths (relative
// to the watched folder, each once) and a flag set when it had to drop paths. The
// watchers fill it; the minute loop, vault sync and the reconciler drain their own.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumvale::utils {

// Component-wise path order: '/' and '\' both separate components, components
// compare as byte strings, and a path whose components lead another's comes first
// ("Registry/x" before "Registry-old/x").
struct PathComponentLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

struct PendingFolderChanges {
  static constexpr std::size_t kMaxPaths = 20000;

  std::mutex mutex;
  std::set<std::string, PathComponentLess> paths;
  bool overflowed = false;

  // Adds a path; past kMaxPaths the set is emptied and the overflow flag set.
  void add(std::string path);
};

struct TakenFolderChanges {
  std::vector<std::string> paths;  // in PathComponentLess order
  bool overflowed = false;
};

// Takes every path out of `store` and resets its overflow flag.
TakenFolderChanges take_pending_folder_changes(PendingFolderChanges& store);

// The process-wide flag that a folder watch is live (set by the watcher when its
// watch starts, and by vault sync).
bool folder_watch_is_live();
void set_folder_watch_live(bool live);

}  // namespace lumvale::utils
