#include "core-lib/services/vault_discovery.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

// Matches lie one to six levels below the root.
constexpr unsigned kMaxFolderDepth = 5;

// Whether the file system answers for the path at all (links followed).
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::vector<fs::path> find_folders_named(const fs::path& root, std::string_view name, WalkReport* report) {
  std::vector<fs::path> out;
  if (!metadata_readable(root)) return out;
  find_named_folders(root, name, out, 0, report);
  return out;
}

void note_skipped(WalkReport* report, const fs::path& path, std::string reason) {
  if (report) report->skipped.push_back({path, std::move(reason)});
}

void note_unlisted(WalkReport* report, const fs::path& folder) {
  if (report) report->unlisted_folders.push_back(folder);
}

// The type of an entry, links followed. A plain entry's type comes from the listing
// itself (no metadata request); only links cost one.
fs::file_type followed_type(const fs::directory_entry& entry, bool& is_link, std::error_code& ec) {
  is_link = entry.is_symlink(ec);
  if (ec) return fs::file_type::none;
  if (is_link) {
    const fs::file_type type = fs::status(entry.path(), ec).type();
    return ec ? fs::file_type::none : type;
  }
  if (entry.is_directory(ec)) return fs::file_type::directory;
  if (ec) return fs::file_type::none;
  if (entry.is_regular_file(ec)) return fs::file_type::regular;
  return ec ? fs::file_type::none : fs::file_type::unknown;  // FIFO, socket or device
}

// The walk of collect_markdown_files. `chain` holds the real paths of the folders the
// walk is inside, so that a link back into one of them is noticed; it is only filled
// in (with a canonical lookup) where a link is met, which keeps plain folders at one
// metadata request per entry.
void walk_notes(const fs::path& folder, std::vector<fs::path>& chain, std::vector<fs::path>& out,
                WalkReport* report, const VaultBounds* bounds) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return note_unlisted(report, folder);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const bool is_note = is_note_file_name(entry.path().filename().native());
    bool is_link = false;
    std::error_code entry_ec;
    const fs::file_type type = followed_type(entry, is_link, entry_ec);
    if (entry_ec || type == fs::file_type::not_found) {
      // A dangling or looping link, or an entry the system would not describe.
      note_skipped(report, entry.path(), entry_ec ? entry_ec.message() : "No such file or directory");
      continue;
    }
    if (type != fs::file_type::directory && !is_note) continue;
    if (type != fs::file_type::directory && type != fs::file_type::regular) {
      note_skipped(report, entry.path(), "not a regular file");
      continue;
    }
    if (!is_link) {
      if (type == fs::file_type::regular) {
        out.push_back(entry.path());
        continue;
      }
      chain.push_back(chain.back() / entry.path().filename());
      walk_notes(entry.path(), chain, out, report, bounds);
      chain.pop_back();
      continue;
    }
    fs::path real = fs::canonical(entry.path(), entry_ec);
    if (entry_ec) {
      note_skipped(report, entry.path(), entry_ec.message());
      continue;
    }
    if (bounds && !bounds->contains(real)) {
      note_skipped(report, entry.path(), "link leads outside the vault");
      continue;
    }
    if (type == fs::file_type::regular) {
      out.push_back(entry.path());
      continue;
    }
    bool loops = false;
    for (const auto& inside : chain) loops = loops || inside == real;
    if (loops) continue;
    chain.push_back(std::move(real));
    walk_notes(entry.path(), chain, out, report, bounds);
    chain.pop_back();
  }
  // A listing that failed part way: what it gave stays, the folder is named.
  if (ec) note_unlisted(report, folder);
}

bool path_within(const std::string& path, const std::string& root) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/';
}

void walk_data_files(const fs::path& folder, std::vector<fs::path>& out, const VaultBounds* bounds) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    const fs::file_status own = entry.symlink_status(entry_ec);
    if (entry_ec) continue;
    const std::string name = entry.path().filename().native();
    if (fs::is_directory(own)) {
      if (name != "data") walk_data_files(entry.path(), out, bounds);
      continue;
    }
    if (name != "data.json") continue;
    // A link counts when what it points to is a regular file.
    const bool regular = fs::is_symlink(own) ? entry.is_regular_file(entry_ec) : fs::is_regular_file(own);
    if (regular && !entry_ec && (!bounds || bounds->admits(entry))) out.push_back(entry.path());
  }
}

}  // namespace

VaultBounds VaultBounds::of_registry(const fs::path& registry_folder) {
  VaultBounds bounds;
  for (const fs::path& root : {registry_folder, registry_folder.parent_path()}) {
    if (root.empty()) continue;
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    if (!ec) bounds.roots.push_back(std::move(real));
  }
  return bounds;
}

bool VaultBounds::contains(const fs::path& real_path) const {
  if (roots.empty()) return true;
  for (const auto& root : roots)
    if (path_within(real_path.native(), root.native())) return true;
  return false;
}

bool VaultBounds::admits(const fs::directory_entry& entry) const {
  if (roots.empty()) return true;
  std::error_code ec;
  if (!entry.is_symlink(ec) && !ec) return true;
  const fs::path real = fs::canonical(entry.path(), ec);
  return !ec && contains(real);
}

void find_named_folders(const fs::path& folder, std::string_view name, std::vector<fs::path>& out, unsigned depth,
                        WalkReport* report) {
  if (depth > kMaxFolderDepth) return;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  fs::directory_iterator it(folder, ec);
  if (ec) return note_unlisted(report, folder);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (!entry.is_directory(entry_ec)) continue;  // unreadable entries are skipped too
    const std::string entry_name = entry.path().filename().native();
    if (entry_name == "_unmapped") continue;
    if (entry_name == name) {
      out.push_back(entry.path());
      continue;
    }
    find_named_folders(entry.path(), name, out, depth + 1, report);
  }
  if (ec) note_unlisted(report, folder);
}

std::vector<fs::path> find_photos_folders(const fs::path& root, WalkReport* report) {
  return find_folders_named(root, "photos", report);
}
std::vector<fs::path> find_voice_folders(const fs::path& root, WalkReport* report) {
  return find_folders_named(root, "voice", report);
}
std::vector<fs::path> find_media_folders(const fs::path& root, WalkReport* report) {
  return find_folders_named(root, "media", report);
}

bool is_note_file_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && file_name.substr(dot + 1) == "md";
}

std::vector<fs::path> collect_markdown_files(const fs::path& folder, WalkReport* report, const VaultBounds* bounds) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::file_status st = fs::status(folder, ec);
  if (st.type() == fs::file_type::not_found) return out;  // vanished: no notes
  if (ec) {
    note_unlisted(report, folder);
    return out;
  }
  fs::path real = fs::canonical(folder, ec);
  if (ec) {
    note_unlisted(report, folder);
    return out;
  }
  if (bounds && !bounds->contains(real)) {
    note_skipped(report, folder, "link leads outside the vault");
    return out;
  }
  std::vector<fs::path> chain{std::move(real)};
  walk_notes(folder, chain, out, report, bounds);
  return out;
}

void append_notes_of_folders(const std::vector<fs::path>& folders, std::vector<fs::path>& out, WalkReport* report,
                             const VaultBounds* bounds) {
  for (const auto& folder : folders) {
    auto notes = collect_markdown_files(folder, report, bounds);
    out.insert(out.end(), std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end()));
  }
}

RebuildNoteLists collect_rebuild_note_lists(const fs::path& registry_folder, const VaultBounds* bounds) {
  RebuildNoteLists lists;
  WalkReport* report = &lists.report;
  lists.photos_folders = find_photos_folders(registry_folder, report);
  lists.voice_folders = find_voice_folders(registry_folder, report);
  lists.media_folders = find_media_folders(registry_folder, report);
  append_notes_of_folders(lists.photos_folders, lists.photo_and_media_notes, report, bounds);
  append_notes_of_folders(lists.media_folders, lists.photo_and_media_notes, report, bounds);
  append_notes_of_folders(lists.voice_folders, lists.voice_notes, report, bounds);
  // The three folder searches each meet an unreadable folder above the item folders.
  auto& unlisted = lists.report.unlisted_folders;
  std::sort(unlisted.begin(), unlisted.end());
  unlisted.erase(std::unique(unlisted.begin(), unlisted.end()), unlisted.end());
  return lists;
}

std::vector<fs::path> find_time_log_data_files(const fs::path& parsed_time_logs, const VaultBounds* bounds) {
  std::vector<fs::path> out;
  walk_data_files(parsed_time_logs, out, bounds);
  return out;
}

}  // namespace lumvale::services
