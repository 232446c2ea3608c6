#include "platform/private_temp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/known_folders.h"

namespace lumvale::platform {

namespace fs = std::filesystem;

namespace {

// A real folder of this user's that nobody else may enter.
bool is_private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string octal_mode(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

std::unexpected<Error> refused(int errnum, std::string why) {
  return fail(Error(std::move(why), std::error_code(errnum, std::generic_category()))
                  .add_context("Refusing the private temporary folder"));
}

}  // namespace

fs::path private_temp_folder_path(std::string_view name) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const fs::path folder(runtime);
    struct stat st {};
    if (folder.is_absolute() && ::lstat(folder.c_str(), &st) == 0 && is_private_folder(st))
      return folder / name;
  }
  return temp_folder() / fmt::format("{}-{}", name, ::geteuid());
}

Result<fs::path> ensure_private_folder(const fs::path& folder) {
  const std::string shown = folder.string();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::from_errno(errno, shown).add_context("Failed to create the private temporary folder"));

  // lstat: a link in the folder's place is judged as the link, never followed.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return fail(Error::from_errno(errno, shown).add_context("Failed to check the private temporary folder"));
  if (S_ISLNK(st.st_mode)) return refused(ELOOP, fmt::format("{} is a symbolic link, not a folder", shown));
  if (!S_ISDIR(st.st_mode)) return refused(ENOTDIR, fmt::format("{} is not a folder", shown));
  if (st.st_uid != ::geteuid())
    return refused(
        EPERM, fmt::format("{} belongs to uid {}, not to this user (uid {})", shown, st.st_uid, ::geteuid()));
  if ((st.st_mode & 077) != 0)
    return refused(EPERM, fmt::format("{} has mode {}, which lets other users in (0700 expected)", shown,
                                      octal_mode(st.st_mode)));
  return folder;
}

Result<fs::path> private_temp_folder(std::string_view name) {
  return ensure_private_folder(private_temp_folder_path(name));
}

}  // namespace lumvale::platform
