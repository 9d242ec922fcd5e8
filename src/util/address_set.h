// IP addresses and sets of CIDR ranges (RFC 4632, RFC 4291), parsed once
// and looked up without allocation, and the client address a chain of
// X-Forwarded-For hops names.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/request.h"

namespace kova {

// An address as 128 bits; IPv4 is held IPv4-mapped (::ffff:a.b.c.d), so
// that a peer seen on a dual-stack socket matches an IPv4 range.
struct IPAddress {
  uint64_t hi = 0, lo = 0;
  bool operator==(const IPAddress&) const = default;
};

// A plain IPv4 or IPv6 address (no brackets, port or zone); false otherwise.
bool ParseIPAddress(std::string_view text, IPAddress& out);

class AddressSet {
 public:
  // Adds an address or a range "address/bits" (bits up to 32 for IPv4, 128
  // for IPv6); false when the text is neither. Host bits set below the
  // prefix are ignored, as routers do.
  bool Add(std::string_view entry);
  bool Contains(const IPAddress& a) const;
  // False for a text that is no address.
  bool Contains(std::string_view ip) const;
  bool empty() const { return lengths_.empty(); }

 private:
  // The networks of each prefix length in use, sorted: a lookup masks the
  // address once per length and searches.
  struct Length {
    int bits = 0;
    std::vector<IPAddress> networks;
  };
  std::vector<Length> lengths_;
};

// The hops of a request: every X-Forwarded-For entry in order (all fields,
// split at commas, white space trimmed, empty entries left out), then the
// peer.
std::vector<std::string_view> ForwardedHops(const Headers& h, std::string_view peer);

// The index of the client among hops: from the right, past every hop that
// is a trusted proxy, to the first address that is not; all trusted: the
// left-most. A hop that is no address ends the walk at the trusted hop
// right of it, the last one that can be vouched for.
size_t ClientHop(std::span<const std::string_view> hops, const AddressSet& trusted);

// The client hops name: empty when it is the peer (always so when no proxy
// is trusted).
std::string ForwardedClient(const Headers& h, std::string_view peer, const AddressSet& trusted);
// The X-Forwarded-For to send on: the hops from the client on, the peer
// last, ", "-joined; what stands left of the client is unverified and goes.
std::string ForwardedChain(const Headers& h, std::string_view peer, const AddressSet& trusted);

}  // namespace kova
