// Speech models run to gigabytes, and a fresh install waits for them. Measures the
// resumable downloader fetching a 1 GB file from a loopback server into a temporary
// folder (the file is deleted after each run), with and without the SHA-256 check that
// every model download carries, beside a baseline that reads the same stream with plain
// socket calls into a file. Reports MB/s and the process's peak resident memory, which
// must stay flat whatever the file size (the body is streamed, never held).
// Target: at least 500 MB/s without the digest.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "core-lib/utils/downloader.h"
#include "core-lib/utils/testing/fault_http_server.h"

namespace {

using namespace lumvale;
namespace fs = std::filesystem;

constexpr std::uint64_t kFileSize = 1'000'000'000;
constexpr std::size_t kBlockSize = 1 << 20;  // the served file repeats this block

const std::string& block() {
  static const std::string b = [] {
    std::mt19937_64 gen(1);
    std::string out(kBlockSize, '\0');
    for (std::size_t i = 0; i < out.size(); i += 8) {
      std::uint64_t v = gen();
      std::memcpy(out.data() + i, &v, 8);
    }
    return out;
  }();
  return b;
}

utils::Sha256Digest served_digest() {
  static const utils::Sha256Digest d = [] {
    utils::Sha256 h;
    for (std::uint64_t done = 0; done < kFileSize; done += kBlockSize) {
      h.update(block().data(),
               static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, kFileSize - done)));
    }
    return h.finish();
  }();
  return d;
}

fs::path scratch_folder() {
  fs::path base = fs::temp_directory_path() / fmt::format("lv-downloader-bench-{}", ::getpid());
  fs::create_directories(base);
  return base;
}

double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void run_download(benchmark::State& state, bool with_digest) {
  utils::testing::FaultHttpServer server(block(), kFileSize);
  const fs::path folder = scratch_folder();
  const fs::path dest = folder / "ggml-bench.bin";
  utils::DownloadCheck check;
  if (with_digest) check.sha256 = served_digest();
  const double rss_before = peak_rss_mb();
  for (auto _ : state) {
    auto r = utils::download_resumable(
        utils::DownloadSettings::defaults().with_retries(1, std::chrono::milliseconds(0)), server.url(), dest,
        nullptr, check);
    if (!r) state.SkipWithError(r.error().display().c_str());
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
  }
  fs::remove_all(folder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["peak_rss_growth_MB"] = peak_rss_mb() - rss_before;
}

void BM_download_1GB(benchmark::State& state) { run_download(state, false); }
BENCHMARK(BM_download_1GB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_download_1GB_with_sha256(benchmark::State& state) {
  served_digest();  // computed once, outside the measurement
  run_download(state, true);
}
BENCHMARK(BM_download_1GB_with_sha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Baseline: the same response read with recv() into 1 MiB writes, no HTTP parsing.
void BM_plain_socket_baseline_1GB(benchmark::State& state) {
  utils::testing::FaultHttpServer server(block(), kFileSize);
  const fs::path folder = scratch_folder();
  const fs::path dest = folder / "plain.bin";
  std::string buf(kBlockSize, '\0');
  for (auto _ : state) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) state.SkipWithError("connect");
    const std::string req = "GET /f HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(s, req.data(), req.size(), 0);
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::uint64_t got = 0;
    for (;;) {
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
      (void)!::write(fd, buf.data(), static_cast<std::size_t>(n));
    }
    ::fsync(fd);
    ::close(fd);
    ::close(s);
    if (got < kFileSize) state.SkipWithError("short read");
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
  }
  fs::remove_all(folder);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_plain_socket_baseline_1GB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
