#include "core-lib/services/vault_discovery.h"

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

std::vector<fs::path> find_folders_named(const fs::path& root, std::string_view name) {
  std::vector<fs::path> out;
  if (!metadata_readable(root)) return out;
  find_named_folders(root, name, out, 0);
  return out;
}

// The walk of collect_markdown_files. `chain` holds the real paths of the folders the
// walk is inside, so that a link back into one of them is noticed; it is only filled
// in (with a canonical lookup) where a link is met, which keeps plain folders at one
// metadata request per entry.
Result<void> walk_notes(const fs::path& folder, std::vector<fs::path>& chain, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::from_code(ec, folder.native()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(Error::from_code(ec, folder.native()));
    const fs::directory_entry& entry = *it;
    const bool is_folder = entry.is_directory(ec);  // follows links
    if (ec) return fail(Error::from_code(ec, entry.path().native()));
    if (!is_folder) {
      if (is_note_file_name(entry.path().filename().native())) out.push_back(entry.path());
      continue;
    }
    fs::path real;
    if (entry.is_symlink(ec)) {
      real = fs::canonical(entry.path(), ec);
      if (ec) return fail(Error::from_code(ec, entry.path().native()));
      bool loops = false;
      for (const auto& inside : chain) loops = loops || inside == real;
      if (loops) continue;
    } else {
      real = chain.back() / entry.path().filename();
    }
    chain.push_back(std::move(real));
    auto walked = walk_notes(entry.path(), chain, out);
    chain.pop_back();
    if (!walked) return walked;
  }
  if (ec) return fail(Error::from_code(ec, folder.native()));
  return {};
}

void walk_data_files(const fs::path& folder, std::vector<fs::path>& out) {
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
      if (name != "data") walk_data_files(entry.path(), out);
      continue;
    }
    if (name != "data.json") continue;
    // A link counts when what it points to is a regular file.
    const bool regular = fs::is_symlink(own) ? entry.is_regular_file(entry_ec) : fs::is_regular_file(own);
    if (regular && !entry_ec) out.push_back(entry.path());
  }
}

}  // namespace

void find_named_folders(const fs::path& folder, std::string_view name, std::vector<fs::path>& out, unsigned depth) {
  if (depth > kMaxFolderDepth) return;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    if (!entry.is_directory(entry_ec)) continue;  // unreadable entries are skipped too
    const std::string entry_name = entry.path().filename().native();
    if (entry_name == "_unmapped") continue;
    if (entry_name == name) {
      out.push_back(entry.path());
      continue;
    }
    find_named_folders(entry.path(), name, out, depth + 1);
  }
}

std::vector<fs::path> find_photos_folders(const fs::path& root) { return find_folders_named(root, "photos"); }
std::vector<fs::path> find_voice_folders(const fs::path& root) { return find_folders_named(root, "voice"); }
std::vector<fs::path> find_media_folders(const fs::path& root) { return find_folders_named(root, "media"); }

bool is_note_file_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && file_name.substr(dot + 1) == "md";
}

Result<std::vector<fs::path>> collect_markdown_files(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!metadata_readable(folder)) return out;
  std::error_code ec;
  std::vector<fs::path> chain{fs::canonical(folder, ec)};
  if (ec) return fail(Error::from_code(ec, folder.native()));
  LV_RETURN_IF_ERROR(walk_notes(folder, chain, out), "");
  return out;
}

void append_notes_of_folders(const std::vector<fs::path>& folders, std::vector<fs::path>& out) {
  for (const auto& folder : folders) {
    if (!metadata_readable(folder)) continue;
    auto notes = collect_markdown_files(folder);
    if (!notes) continue;
    out.insert(out.end(), std::make_move_iterator(notes->begin()), std::make_move_iterator(notes->end()));
  }
}

RebuildNoteLists collect_rebuild_note_lists(const fs::path& registry_folder) {
  RebuildNoteLists lists;
  lists.photos_folders = find_photos_folders(registry_folder);
  lists.voice_folders = find_voice_folders(registry_folder);
  lists.media_folders = find_media_folders(registry_folder);
  append_notes_of_folders(lists.photos_folders, lists.photo_and_media_notes);
  append_notes_of_folders(lists.media_folders, lists.photo_and_media_notes);
  append_notes_of_folders(lists.voice_folders, lists.voice_notes);
  return lists;
}

std::vector<fs::path> find_time_log_data_files(const fs::path& parsed_time_logs) {
  std::vector<fs::path> out;
  walk_data_files(parsed_time_logs, out);
  return out;
}

}  // namespace lumvale::services
