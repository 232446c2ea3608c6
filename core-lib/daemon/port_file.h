// The port file: "daemon.port" in the vault's state folder names the 127.0.0.1 port on
// which that vault's daemon serves its HTTP API. Every client of the vault reads it;
// the daemon writes it once its server has bound and removes it on an orderly exit,
// but only while it still names the daemon's own port, so a newer daemon's file
// survives an older daemon's exit.
//
// Content: the port in decimal ASCII digits, no sign, no leading zeros, no newline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace lumvale::daemon {

inline constexpr std::string_view kDaemonPortFileName = "daemon.port";

// vault_cache_dir() / "daemon.port" (the state folder is created when missing).
std::filesystem::path daemon_port_file_path();

// Replaces the file with the port's digits. Written through a temporary file and a
// rename, so a client reading at the same moment sees the old port or the new one,
// never an empty file.
Result<void> write_daemon_port_file(std::uint16_t port);
Result<void> write_port_file(const std::filesystem::path& file, std::uint16_t port);

// Removes the file unless it names another port, in which case a newer daemon owns
// the vault and the file stays (logged at info). A missing, unreadable or malformed
// file is deleted; errors of the deletion are ignored. Never fails.
void remove_daemon_port_file(std::uint16_t our_port);
void remove_port_file(const std::filesystem::path& file, std::uint16_t our_port);

// The reading rule every reader of the file uses: the whole file as UTF-8, white
// space trimmed at both ends, then an optional "+" and one or more digits, at most
// 65535. Anything else (missing file, not UTF-8, empty, a sign "-", letters, too
// large) gives none.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file);
// The same rule on text already read.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

}  // namespace lumvale::daemon
