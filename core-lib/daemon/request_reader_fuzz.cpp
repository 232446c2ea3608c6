// Feeds arbitrary bytes to the request reader the way a connection would: in pieces
// of sizes taken from the input itself, heads scanned and parsed, bodies decoded
// through a small buffer, one request after another on the same bytes. Nothing may
// crash, hang, or keep more than the limits allow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core-lib/daemon/request_reader.h"

namespace {

using namespace lumvale::daemon;

constexpr HeadLimits kLimits{4096, 20};
constexpr std::size_t kBodyBuffer = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the piece size; the rest is the connection's bytes.
  const std::size_t step = 1 + data[0] % 97;
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string received;
  std::size_t fed = 0;
  auto feed = [&] {
    if (fed >= wire.size()) return false;
    const std::size_t n = std::min(step, wire.size() - fed);
    received.append(wire.substr(fed, n));
    fed += n;
    return true;
  };

  while (true) {
    // The head.
    HeadScan scan;
    while (true) {
      scan = scan_head(received, kLimits);
      if (scan.state != HeadScan::State::incomplete) break;
      // What a connection keeps while it waits for a head's end stays bounded.
      if (received.size() > kLimits.max_bytes * 2 + 4096) __builtin_trap();
      if (!feed()) return 0;
    }
    if (scan.state == HeadScan::State::too_large) return 0;
    received.erase(0, scan.skipped);
    const std::string head_text = received.substr(0, scan.length);
    received.erase(0, scan.length);
    auto head = parse_head(head_text);
    if (!head) return 0;

    // The body, drained as a handler would.
    BodyDecoder decoder(head->framing, head->content_length);
    std::string buffered;
    std::uint64_t body_bytes = 0;
    while (!decoder.done() && !decoder.failed()) {
      if (received.empty() && !feed()) return 0;
      const std::size_t used = decoder.decode(received, buffered, kBodyBuffer - buffered.size());
      received.erase(0, used);
      if (buffered.size() > kBodyBuffer) __builtin_trap();
      body_bytes += buffered.size();
      buffered.clear();
      if (used == 0 && !decoder.done() && !decoder.failed() && !feed()) return 0;
    }
    if (decoder.failed()) return 0;
    if (body_bytes != decoder.delivered()) __builtin_trap();
    if (head->framing == BodyFraming::length && body_bytes != head->content_length) __builtin_trap();
  }
}
