#include "core-lib/services/media_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

TEST(MediaPaths, only_audio_and_video_extensions_name_a_recording) {
  const std::pair<std::string_view, std::optional<RecordingKind>> cases[] = {
      {"m4a", RecordingKind::audio}, {"WAV", RecordingKind::audio},
      {"Mp3", RecordingKind::audio}, {"webm", RecordingKind::audio},
      {"MOV", RecordingKind::video}, {"mkv", RecordingKind::video},
      {"md", std::nullopt},          {"txt", std::nullopt},
      {"jpg", std::nullopt},         {"", std::nullopt},
      {"m4a.md", std::nullopt},      {"m4", std::nullopt},
  };
  for (const auto& [ext, kind] : cases) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(recording_kind_for_extension(ext), kind);
  }
  EXPECT_TRUE(has_recording_extension("/v/Media/memo.M4A"));
  EXPECT_FALSE(has_recording_extension("/v/Media/memo.m4a.md"));
  EXPECT_FALSE(has_recording_extension("/v/Media/m4a"));
  EXPECT_FALSE(has_recording_extension("/v/Media/.m4a"));
}

TEST(MediaPaths, folders_by_what_may_be_done_there) {
  lumvale::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.set("HOME", dir.mkdir("home").string());
  config::AppConfig config;
  config.lumvale_path = (dir / "vault").string();
  config.media_folders = std::vector<std::string>{"/music", ""};
  const fs::path recordings =
      dir / "home/Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings";
  EXPECT_EQ(deletable_recording_folders(config), (std::vector<fs::path>{dir / "vault/Media", recordings}));
  EXPECT_EQ(transcribable_recording_folders(config),
            (std::vector<fs::path>{dir / "vault/Media", recordings, "/music"}));
  config.lumvale_path.clear();
  EXPECT_EQ(deletable_recording_folders(config), std::vector<fs::path>{recordings});
}

TEST(MediaPaths, a_path_is_within_a_folder_only_by_its_real_location) {
  lumvale::testing::TempDir dir;
  const fs::path media = dir.mkdir("vault/Media");
  const fs::path music = dir.mkdir("music");
  const fs::path memo = dir.write("vault/Media/memo.m4a", "a");
  const fs::path song = dir.write("music/song.mp3", "b");
  const fs::path secret = dir.write("elsewhere/secret.txt", "c");
  dir.write("vault/Media-old/x.m4a", "d");
  fs::create_symlink(secret, media / "out.m4a");
  fs::create_symlink(song, media / "in.mp3");
  fs::create_directory_symlink(dir / "elsewhere", media / "linked");
  ASSERT_EQ(::mkfifo((media / "fifo.m4a").c_str(), 0600), 0);
  fs::create_directories(media / "folder.m4a");
  const std::vector<fs::path> folders = {media, music, dir / "missing", "relative/Media"};

  struct Case {
    const char* name;
    fs::path file;
    std::optional<fs::path> real;  // none: refused
  };
  const Case cases[] = {
      {"a file inside", memo, fs::canonical(memo)},
      {"a link to another allowed folder", media / "in.mp3", fs::canonical(song)},
      {"a link leading out", media / "out.m4a", std::nullopt},
      {"a linked folder leading out", media / "linked/secret.txt", std::nullopt},
      {"climbing out", media / "../../elsewhere/secret.txt", std::nullopt},
      {"a folder sharing a prefix", dir / "vault/Media-old/x.m4a", std::nullopt},
      {"the folder itself", media, std::nullopt},
      {"missing", media / "gone.m4a", std::nullopt},
      {"a FIFO inside", media / "fifo.m4a", std::nullopt},
      {"a folder inside", media / "folder.m4a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_within(c.file, folders);
    ASSERT_EQ(r.has_value(), c.real.has_value()) << (r ? r->string() : r.error().display());
    if (c.real) {
      EXPECT_EQ(*r, *c.real);
    }
  }
  auto out = resolve_within(media / "out.m4a", folders);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "it lies outside " + media.string() + ", " + music.string() + ", " +
                                       (dir / "missing").string() + ", relative/Media");
  auto gone = resolve_within(media / "gone.m4a", folders);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), (media / "gone.m4a").string() + ": No such file or directory");
  EXPECT_FALSE(resolve_within(memo, {}));
}

TEST(MediaPaths, the_kernels_files_are_known_by_path_and_by_descriptor) {
  for (const char* p : {"/proc", "/proc/self/environ", "/sys/kernel", "/dev/zero", "/dev"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(is_kernel_file_path(p));
  }
  for (const char* p : {"/procedures/a.m4a", "/devices", "/home/dev/a.m4a", "/"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(is_kernel_file_path(p));
  }

  lumvale::testing::TempDir dir;
  const fs::path memo = dir.write("memo.m4a", "a");
  for (const auto& [path, kernel] : {std::pair<fs::path, bool>{memo, false},
                                     {"/proc/self/environ", true},
                                     {"/proc/self/status", true},
                                     {"/dev/null", true}}) {
    SCOPED_TRACE(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(is_kernel_file(fd), kernel);
    if (!kernel) {
      EXPECT_EQ(opened_file_path(fd), fs::canonical(memo));
    }
    ::close(fd);
  }
}

TEST(MediaPaths, a_nul_anywhere_is_found) {
  EXPECT_TRUE(contains_nul(std::string_view("/etc/passwd\0.m4a", 16)));
  EXPECT_TRUE(contains_nul(std::string_view("\0", 1)));
  EXPECT_FALSE(contains_nul("/v/Media/memo.m4a"));
}

}  // namespace
}  // namespace lumvale::services
