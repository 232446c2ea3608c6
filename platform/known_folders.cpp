#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumvale::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::string_view> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string_view(value);
}

std::optional<fs::path> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    struct passwd entry{};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return fs::path(found->pw_dir);
  }
}

std::optional<fs::path> xdg_folder(const char* variable, const char* below_profile) {
  if (auto value = non_empty_env(variable)) {
    fs::path p(*value);
    if (p.is_absolute()) return p;
  }
  auto profile = profile_folder();
  if (!profile) return std::nullopt;
  return *profile / below_profile;
}

}  // namespace

std::optional<fs::path> profile_folder() {
  if (auto home = non_empty_env("HOME")) return fs::path(*home);
  return passwd_home();
}

std::optional<fs::path> roaming_app_data_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> local_app_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> cache_folder() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }
std::optional<fs::path> state_folder() { return xdg_folder("XDG_STATE_HOME", ".local/state"); }

fs::path temp_folder() {
  if (auto dir = non_empty_env("TMPDIR")) return fs::path(*dir);
  return fs::path("/tmp");
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace lumvale::platform
