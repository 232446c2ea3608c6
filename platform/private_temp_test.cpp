#include "platform/private_temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

constexpr uid_t kNobody = 65534;

std::optional<mode_t> mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

void make_folder(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(PrivateTemp, creates_a_missing_folder_and_refuses_any_other_users_or_wider_one) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& place, const fs::path& elsewhere)> set_up;
    bool accepted;
    const char* reason;  // a part of the refusal's text
  };
  const Case cases[] = {
      {"missing: created", [](const fs::path&, const fs::path&) {}, true, ""},
      {"ours, 0700: used", [](const fs::path& p, const fs::path&) { make_folder(p, 0700); }, true, ""},
      {"0777", [](const fs::path& p, const fs::path&) { make_folder(p, 0777); }, false, "mode 0777"},
      {"0750", [](const fs::path& p, const fs::path&) { make_folder(p, 0750); }, false, "mode 0750"},
      {"0701", [](const fs::path& p, const fs::path&) { make_folder(p, 0701); }, false, "mode 0701"},
      {"a link to a private folder",
       [](const fs::path& p, const fs::path& elsewhere) {
         make_folder(elsewhere, 0700);
         fs::create_directory_symlink(elsewhere, p);
       },
       false, "symbolic link"},
      {"a dangling link",
       [](const fs::path& p, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, p); },
       false, "symbolic link"},
      {"a file", [](const fs::path& p, const fs::path&) { std::ofstream(p) << "x"; }, false, "not a folder"},
      {"owned by another user",
       [](const fs::path& p, const fs::path&) {
         make_folder(p, 0700);
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       false, "belongs to uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a folder to another user needs root (CI runs as root).
    if (std::string_view(c.what) == "owned by another user" && ::geteuid() != 0) continue;
    lumvale::testing::TempDir dir;
    const fs::path place = dir / "org.example.app-1000";
    const fs::path elsewhere = dir / "elsewhere";
    c.set_up(place, elsewhere);
    if (::testing::Test::HasFatalFailure()) return;
    const bool elsewhere_existed = fs::exists(elsewhere);
    const std::optional<mode_t> mode_before = mode_of(place);

    auto got = ensure_private_folder(place);
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, place);
      EXPECT_EQ(mode_of(place), 0700u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().display().find(c.reason), std::string::npos) << got.error().display();
      EXPECT_NE(got.error().display().find(place.string()), std::string::npos) << got.error().display();
      // Nothing was created through a link, and what stands there keeps its mode.
      EXPECT_EQ(fs::exists(elsewhere), elsewhere_existed);
      EXPECT_EQ(mode_of(place), mode_before);
    }
  }
}

TEST(PrivateTemp, a_missing_parent_is_an_error_not_created) {
  lumvale::testing::TempDir dir;
  auto got = ensure_private_folder(dir / "absent" / "app");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(PrivateTemp, the_session_runtime_folder_is_used_only_when_it_is_private_and_ours) {
  lumvale::testing::TempDir dir;
  const fs::path runtime = dir / "run";
  const fs::path open_runtime = dir / "run-open";
  make_folder(runtime, 0700);
  make_folder(open_runtime, 0755);
  const fs::path link = dir / "run-link";
  fs::create_directory_symlink(runtime, link);
  const std::string uid = std::to_string(::geteuid());

  struct Case {
    std::optional<std::string> runtime_dir;
    std::optional<std::string> tmpdir;
    fs::path expected;
  };
  const Case cases[] = {
      {runtime.string(), "/var/tmp/t", runtime / "org.example.app"},
      {open_runtime.string(), "/var/tmp/t", fs::path("/var/tmp/t") / ("org.example.app-" + uid)},
      {link.string(), "/var/tmp/t", fs::path("/var/tmp/t") / ("org.example.app-" + uid)},
      {(dir / "missing").string(), "/var/tmp/t", fs::path("/var/tmp/t") / ("org.example.app-" + uid)},
      {"run", "/var/tmp/t", fs::path("/var/tmp/t") / ("org.example.app-" + uid)},  // relative: ignored
      {"", std::nullopt, fs::path("/tmp") / ("org.example.app-" + uid)},
      {std::nullopt, std::nullopt, fs::path("/tmp") / ("org.example.app-" + uid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("XDG_RUNTIME_DIR={} TMPDIR={}", c.runtime_dir.value_or("<unset>"),
                             c.tmpdir.value_or("<unset>")));
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", c.runtime_dir);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(private_temp_folder_path("org.example.app"), c.expected);
  }
}

TEST(PrivateTemp, private_temp_folder_creates_the_folder_it_names) {
  lumvale::testing::TempDir dir;
  ScopedEnv env;
  env.unset("XDG_RUNTIME_DIR");
  env.set("TMPDIR", dir.path().string());
  auto got = private_temp_folder("org.example.app");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, dir / fmt::format("org.example.app-{}", ::geteuid()));
  EXPECT_EQ(mode_of(*got), 0700u);

  // A second user's planted folder at the same place is not taken over.
  ASSERT_EQ(::chmod(got->c_str(), 0777), 0);
  EXPECT_FALSE(private_temp_folder("org.example.app").has_value());
}

}  // namespace
}  // namespace lumvale::platform
