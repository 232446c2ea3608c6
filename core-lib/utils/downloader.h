// The resumable downloader: the one way the daemon fetches a large file (speech models,
// runtimes). A partial download lies at its final path with a marker file beside it
// ("<name>.downloading"); the next attempt, in this call or in a later run, asks the
// server for the rest with a `Range` request. The body is streamed to disk in pieces,
// so memory stays constant whatever the size. Failed attempts are retried with a
// doubling pause. Blocking call, run on the caller's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumvale::utils {

// How connections are made. One value is shared by every request of a call; the
// downloader opens a connection per attempt to the URL's own host.
struct HttpClientOptions {
  // Time allowed to establish a connection; nothing bounds the whole transfer.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Redirects are followed (model hosts answer with one to their file store).
  bool follow_redirects = true;
};

struct DownloadSettings {
  // Longest wait for the next piece of the response body.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // Pause before the second attempt; doubled before each further attempt.
  std::chrono::milliseconds retry_base_delay{std::chrono::seconds(2)};
  std::shared_ptr<const HttpClientOptions> client;  // null: HttpClientOptions{}
  std::uint32_t max_attempts = 5;

  // 60 s stall time-out, 5 attempts, 2 s base pause, a client with a 30 s connect time-out.
  static DownloadSettings defaults();

  // These settings with `attempts` attempts (0 counts as 1) and base pause `base_delay`.
  DownloadSettings with_retries(std::uint32_t attempts, std::chrono::milliseconds base_delay) const;
};

// The settings every resumable download starts from (the same as DownloadSettings::defaults()).
DownloadSettings new_resumable_downloader();

// A SHA-256 digest.
using Sha256Digest = std::array<std::uint8_t, 32>;
// 64 hexadecimal digits (either case) → digest; anything else → error.
Result<Sha256Digest> parse_sha256_hex(std::string_view hex);
std::string sha256_hex(const Sha256Digest& digest);
// The digest of a whole file, read in pieces.
Result<Sha256Digest> sha256_of_file(const std::filesystem::path& path);

// Incremental SHA-256 (OpenSSL's libcrypto underneath).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  Sha256Digest finish();
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// (downloaded, total) in bytes; called at most once per 2 MiB of new data and once at the end.
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// What the finished file must be, beyond its announced size.
struct DownloadCheck {
  // When set, the whole file must have this digest before the marker is removed. On a
  // mismatch the file and marker are deleted and the attempt fails (a later attempt
  // starts from byte 0). Computed while the body streams; on resume the bytes already
  // on disk are hashed first.
  std::optional<Sha256Digest> sha256;
};

// "<destination>.downloading": the marker that says the file beside it is incomplete.
std::filesystem::path downloading_marker_path(const std::filesystem::path& destination);

// Fetches `url` into `destination`, resuming a partial file that has a marker beside it.
// Fails with the last attempt's error inside "Download of {} failed after {} attempts
// (partial file kept at {} for resume)"; only a failure to create the parent folder
// fails at once.
Result<void> download_resumable(const DownloadSettings& settings, std::string_view url,
                                std::filesystem::path destination, DownloadProgress progress,
                                const DownloadCheck& check = {});

// Whether a download address may be used for files the daemon will trust: https to any
// host, or plain http to this machine's loopback (127.0.0.1, localhost, [::1]).
// Anything else (other schemes, plain http elsewhere, no host) is an error saying why.
Result<void> check_download_url(std::string_view url);

namespace detail {
// The total after the last "/" of a Content-Range value, when it is a plain unsigned
// 64-bit number (an optional "+", digits, no overflow) and the value holds only
// printable ASCII and tabs.
std::optional<std::uint64_t> content_range_total(std::string_view value);
}  // namespace detail

}  // namespace lumvale::utils
