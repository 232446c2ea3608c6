#include "core-lib/services/media_paths.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <system_error>

#include "core/text/unicode.h"
#include "platform/known_folders.h"

namespace lumvale::services {
namespace fs = std::filesystem;

std::optional<RecordingKind> recording_kind_for_extension(std::string_view extension) {
  static constexpr std::pair<std::string_view, RecordingKind> kTable[] = {
      {"m4a", RecordingKind::audio}, {"qta", RecordingKind::audio}, {"wav", RecordingKind::audio},
      {"mp3", RecordingKind::audio}, {"ogg", RecordingKind::audio}, {"webm", RecordingKind::audio},
      {"mp4", RecordingKind::video}, {"mov", RecordingKind::video}, {"avi", RecordingKind::video},
      {"mkv", RecordingKind::video},
  };
  if (extension.size() > 4) return std::nullopt;
  std::string lower(extension);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [ext, kind] : kTable)
    if (lower == ext) return kind;
  return std::nullopt;
}

bool has_recording_extension(const fs::path& file) {
  const std::string ext = file.extension().string();
  return ext.size() > 1 && recording_kind_for_extension(std::string_view(ext).substr(1)).has_value();
}

std::optional<fs::path> vault_media_folder(const config::AppConfig& config) {
  if (config.lumvale_path.empty()) return std::nullopt;
  return fs::path(config.lumvale_path) / "Media";
}

std::optional<fs::path> voice_memos_recordings_folder() {
  auto home = platform::profile_folder();
  if (!home) return std::nullopt;
  return *home / "Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings";
}

std::vector<fs::path> deletable_recording_folders(const config::AppConfig& config) {
  std::vector<fs::path> folders;
  if (auto media = vault_media_folder(config)) folders.push_back(std::move(*media));
  if (auto recordings = voice_memos_recordings_folder()) folders.push_back(std::move(*recordings));
  return folders;
}

std::vector<fs::path> transcribable_recording_folders(const config::AppConfig& config) {
  std::vector<fs::path> folders = deletable_recording_folders(config);
  if (config.media_folders)
    for (const auto& folder : *config.media_folders)
      if (!folder.empty()) folders.emplace_back(folder);
  return folders;
}

bool lies_below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty()) continue;  // a trailing separator of the folder
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  return p != path.end() && !p->empty();
}

Result<fs::path> resolve_within(const fs::path& file, std::span<const fs::path> folders) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return fail(Error::from_code(ec, text::path_text(file)));
  std::string names;
  for (const auto& folder : folders) {
    if (!names.empty()) names += ", ";
    names += text::path_text(folder);
    // A relative folder would be taken from the daemon's working folder: never one of ours.
    if (!folder.is_absolute()) continue;
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) continue;  // a folder that does not exist holds nothing
    if (!lies_below(real, real_folder)) continue;
    if (!fs::is_regular_file(real, ec)) return fail(fmt::format("{}: not a regular file", text::path_text(file)));
    return real;
  }
  if (names.empty()) return fail("no folder is allowed to hold recordings");
  return fail(fmt::format("it lies outside {}", names));
}

bool is_kernel_file_path(const fs::path& canonical) {
  for (std::string_view root : {"/proc", "/sys", "/dev"}) {
    const fs::path folder(root);
    if (canonical == folder || lies_below(canonical, folder)) return true;
  }
  return false;
}

std::optional<fs::path> opened_file_path(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink(fs::path(fmt::format("/proc/self/fd/{}", fd)), ec);
  if (ec || !real.is_absolute()) return std::nullopt;  // "pipe:[…]", "anon_inode:…"
  return real;
}

bool is_kernel_file(int fd) {
  struct statfs fs_info {};
  if (::fstatfs(fd, &fs_info) != 0) return true;
  static constexpr long kKernelFileSystems[] = {
      PROC_SUPER_MAGIC, SYSFS_MAGIC,        DEBUGFS_MAGIC,       TRACEFS_MAGIC,      SECURITYFS_MAGIC,
      BPF_FS_MAGIC,     CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, DEVPTS_SUPER_MAGIC,
  };
  for (long magic : kKernelFileSystems)
    if (static_cast<long>(fs_info.f_type) == magic) return true;
  auto real = opened_file_path(fd);
  return !real || is_kernel_file_path(*real);
}

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Result<fs::path> resolve_voice_source_path(const fs::path& note, std::string_view source_file,
                                           const asset::AssetFrontmatter& fm) {
  if (!fm.voice_source) {
    fs::path folder = note.parent_path();
    if (folder.empty()) return fail("Cannot determine source file path");
    return folder / fs::path(std::string(source_file));
  }
  switch (*fm.voice_source) {
    case asset::VoiceSource::apple_voice_memos:
      return fail(Error("Voice memos only available on macOS").add_context("Failed to get voice memos path"));
    case asset::VoiceSource::documents_folder:
      return fail(
          fmt::format("{} is a pre-v0.6.0 voice file (voice_source: documents_folder); its source folder no "
                      "longer exists, "
                      "so its audio cannot be located",
                      text::path_text(note)));
    case asset::VoiceSource::app_recorded:
    case asset::VoiceSource::media_folder:
    case asset::VoiceSource::cli_imported:
      break;
  }
  return fs::path(std::string(source_file));
}


bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace lumvale::services
