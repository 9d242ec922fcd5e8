// The frame meter of a WebSocket tunnel over any bytes, fed in pieces the
// input chooses, as a relay would feed it. Checks:
//  - it never reads past what it is given, and never lets through more;
//  - the bytes it keeps back are fewer than one frame header (14);
//  - the same bytes fed whole or in pieces give the same verdict and let
//    through the same prefix;
//  - a fault stays.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proxy/websocket.h"

namespace {

using kova::FrameMeter;

struct Outcome {
  size_t passed = 0;
  FrameMeter::Fault fault = FrameMeter::Fault::None;
};

// Feeds data in pieces of the sizes given (cycled), keeping back what the
// meter leaves, as the tunnel does.
Outcome run(const uint8_t* data, size_t n, bool fromClient, uint64_t max, const std::vector<size_t>& pieces) {
  FrameMeter m(fromClient, max);
  std::vector<unsigned char> pending;
  Outcome out;
  size_t at = 0, piece = 0;
  while (at < n) {
    const size_t take = std::min(n - at, pieces.empty() ? n : std::max<size_t>(1, pieces[piece++ % pieces.size()]));
    pending.insert(pending.end(), data + at, data + at + take);
    at += take;
    const auto step = m.Feed(pending.data(), pending.size());
    if (step.usable > pending.size()) std::abort();
    out.passed += step.usable;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(step.usable));
    if (step.fault != FrameMeter::Fault::None) {
      out.fault = step.fault;
      if (m.Feed(data, n).fault != step.fault || m.Feed(data, n).usable != 0) std::abort();
      return out;
    }
    if (pending.size() >= 14) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool fromClient = (data[0] & 1) != 0;
  const uint64_t max = uint64_t{data[1]} << (data[0] >> 2 & 31);
  std::vector<size_t> pieces;
  for (size_t i = 0; i < 4; ++i) pieces.push_back(size_t{data[2]} >> i & 0x1f);
  data += 3;
  size -= 3;
  const Outcome whole = run(data, size, fromClient, max, {});
  const Outcome cut = run(data, size, fromClient, max, pieces);
  if (whole.fault != cut.fault || whole.passed != cut.passed) std::abort();
  return 0;
}
