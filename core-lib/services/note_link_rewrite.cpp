#include "core-lib/services/note_link_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core-lib/utils/atomic_write.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace lumvale::services {
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("lumvale::services::migrations::photo_url_v1");
  return l;
}

// Reads a regular file whole without following a symbolic link at its last component.
Result<std::string> read_note(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(Error::from_errno(errno, "open"));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err, "read"));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(text);
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

bool holds(std::string_view text, std::string_view prefix) {
  return !prefix.empty() && text.find(prefix) != std::string_view::npos;
}

void rewrite_one(const fs::path& path, std::string_view new_prefix, std::string_view label,
                 std::string_view old_prefix_a, std::string_view old_prefix_b, NoteLinkRewriteCounts& counts) {
  ++counts.notes_seen;
  auto text = read_note(path);
  if (!text || !text::is_valid_utf8(*text)) {
    ++counts.notes_unreadable;
    LV_WARN(logger(), "{}: cannot read {}, left as it is: {}", label, path.string(),
            text ? std::string("not UTF-8 text") : text.error().display());
    return;
  }
  if (!holds(*text, old_prefix_a) && !holds(*text, old_prefix_b)) return;
  std::string updated = replace_all(*text, old_prefix_a, new_prefix);
  updated = replace_all(updated, old_prefix_b, new_prefix);
  if (updated == *text) return;
  // Replaced whole through a temporary file: a crash mid-write can't cut a note short.
  if (auto written = utils::atomic_write(path, updated); !written) {
    ++counts.write_failures;
    LV_WARN(logger(), "{}: write failed for {}: {}", label, path.string(), written.error().display());
    return;
  }
  ++counts.notes_changed;
}

}  // namespace

NoteLinkRewriteCounts rewrite_note_links(const fs::path& root, std::string_view new_prefix, std::string_view label,
                                         std::string_view old_prefix_a, std::string_view old_prefix_b) {
  NoteLinkRewriteCounts counts;
  // Our own folder stack rather than the recursive iterator, which gives up the whole
  // walk on the first sub-folder it can't open. The root is followed when it is a link;
  // no link below it is, since entries are judged by their own status.
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;  // an entry that can't be read is skipped
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::error_code type_ec;
      const fs::file_status st = entry.symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(st)) {
        folders.push_back(entry.path());
        continue;
      }
      if (!fs::is_regular_file(st)) continue;  // links and the rest
      const fs::path& path = entry.path();
      if (!text::is_valid_utf8(path.filename().string()) || path.extension() != ".md") continue;
      rewrite_one(path, new_prefix, label, old_prefix_a, old_prefix_b, counts);
    }
  }
  return counts;
}

}  // namespace lumvale::services
