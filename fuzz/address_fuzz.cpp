// Address ranges and X-Forwarded-For chains from hostile text: the set's
// lookup agrees with a bit-by-bit reference, an address listed plainly is
// always found, and the client named is one of the hops, with the chain
// sent on running from it to the peer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/address_set.h"

namespace {

bool bit(const kova::IPAddress& a, int i) { return ((i < 64 ? a.hi >> (63 - i) : a.lo >> (127 - i)) & 1) != 0; }

struct Range {
  kova::IPAddress net;
  int bits;
};

// The prefix of an entry the set took, parsed the slow way.
bool reference(std::string_view entry, Range& out) {
  const size_t slash = entry.find('/');
  if (!kova::ParseIPAddress(entry.substr(0, slash), out.net)) return false;
  const bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
  out.bits = v4 ? 32 : 128;
  if (slash != std::string_view::npos) out.bits = std::stoi(std::string(entry.substr(slash + 1)));
  if (v4) out.bits += 96;
  return true;
}

bool inRange(const kova::IPAddress& a, const Range& r) {
  for (int i = 0; i < r.bits; ++i)
    if (bit(a, i) != bit(r.net, i)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Lines before an empty line are set entries; the rest is one
  // X-Forwarded-For value per line.
  kova::AddressSet set;
  std::vector<Range> ranges;
  kova::Headers h;
  bool entries = true;
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (entries && line.empty()) {
      entries = false;
      continue;
    }
    if (!entries) {
      h.Add("X-Forwarded-For", line);
      continue;
    }
    Range r;
    const bool took = set.Add(line);
    if (took && !reference(line, r)) std::abort();
    if (took) {
      ranges.push_back(r);
      if (line.find('/') == std::string_view::npos && !set.Contains(line)) std::abort();
    }
  }
  set.Add("127.0.0.2");
  ranges.push_back(Range{{0, 0xffff7f000002ULL}, 128});

  const auto hops = kova::ForwardedHops(h, "127.0.0.2");
  for (std::string_view hop : hops) {
    kova::IPAddress a;
    if (!kova::ParseIPAddress(hop, a)) continue;
    bool want = false;
    for (const Range& r : ranges) want = want || inRange(a, r);
    if (set.Contains(a) != want) std::abort();
  }
  const std::string client = kova::ForwardedClient(h, "127.0.0.2", set);
  const std::string chain = kova::ForwardedChain(h, "127.0.0.2", set);
  if (!chain.ends_with("127.0.0.2")) std::abort();
  if (client.empty()) {
    if (chain != "127.0.0.2") std::abort();
  } else {
    bool found = false;
    for (std::string_view hop : hops) found = found || hop == client;
    if (!found || !chain.starts_with(client + ", ")) std::abort();
    kova::IPAddress a;
    if (!kova::ParseIPAddress(client, a)) std::abort();
  }
  return 0;
}
