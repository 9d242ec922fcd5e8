#include "util/address_set.h"

#include <arpa/inet.h>

#include <algorithm>

namespace kova {

namespace {

uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

IPAddress masked(const IPAddress& a, int bits) {
  IPAddress m;
  if (bits >= 64) {
    m.hi = a.hi;
    m.lo = bits >= 128 ? a.lo : a.lo & ~(~uint64_t{0} >> (bits - 64));
  } else {
    m.hi = bits == 0 ? 0 : a.hi & ~(~uint64_t{0} >> bits);
  }
  return m;
}

bool less(const IPAddress& a, const IPAddress& b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }

// Parses as IPv4 first; reports which family matched.
bool parse(std::string_view text, IPAddress& out, bool& v4) {
  // inet_pton needs a terminated string; an address is at most 45 bytes.
  if (text.empty() || text.size() > 45) return false;
  // Only the characters of an address: inet_pton would stop at a NUL and
  // take what stood before it.
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':'))
      return false;
  char buf[46];
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  unsigned char b[16] = {};
  if (inet_pton(AF_INET, buf, b + 12) == 1) {
    b[10] = b[11] = 0xff;
    v4 = true;
  } else if (inet_pton(AF_INET6, buf, b) == 1) {
    v4 = false;
  } else {
    return false;
  }
  out.hi = load64(b);
  out.lo = load64(b + 8);
  return true;
}

}  // namespace

bool ParseIPAddress(std::string_view text, IPAddress& out) {
  bool v4 = false;
  return parse(text, out, v4);
}

bool AddressSet::Add(std::string_view entry) {
  const size_t slash = entry.find('/');
  IPAddress a;
  bool v4 = false;
  if (!parse(entry.substr(0, slash), a, v4)) return false;
  int bits = v4 ? 32 : 128;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return false;
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n > bits) return false;
    bits = n;
  }
  if (v4) bits += 96;  // within the mapped form
  const IPAddress net = masked(a, bits);
  auto it = std::find_if(lengths_.begin(), lengths_.end(), [&](const Length& l) { return l.bits == bits; });
  if (it == lengths_.end()) {
    lengths_.push_back(Length{bits, {}});
    it = lengths_.end() - 1;
  }
  auto pos = std::lower_bound(it->networks.begin(), it->networks.end(), net, less);
  if (pos == it->networks.end() || !(*pos == net)) it->networks.insert(pos, net);
  return true;
}

bool AddressSet::Contains(const IPAddress& a) const {
  for (const Length& l : lengths_) {
    const IPAddress net = masked(a, l.bits);
    if (std::binary_search(l.networks.begin(), l.networks.end(), net, less)) return true;
  }
  return false;
}

bool AddressSet::Contains(std::string_view ip) const {
  IPAddress a;
  return !lengths_.empty() && ParseIPAddress(ip, a) && Contains(a);
}

std::vector<std::string_view> ForwardedHops(const Headers& h, std::string_view peer) {
  std::vector<std::string_view> hops;
  for (const auto& f : h.fields()) {
    if (!EqualFold(f.name, "X-Forwarded-For")) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) hops.push_back(item);
    }
  }
  hops.push_back(peer);
  return hops;
}

size_t ClientHop(std::span<const std::string_view> hops, const AddressSet& trusted) {
  if (hops.empty()) return 0;
  size_t i = hops.size() - 1;
  IPAddress left;
  while (i > 0 && trusted.Contains(hops[i]) && ParseIPAddress(hops[i - 1], left)) --i;
  return i;
}

std::string ForwardedClient(const Headers& h, std::string_view peer, const AddressSet& trusted) {
  if (trusted.empty() || !trusted.Contains(peer)) return {};
  const auto hops = ForwardedHops(h, peer);
  const size_t i = ClientHop(hops, trusted);
  return i + 1 == hops.size() ? std::string() : std::string(hops[i]);
}

std::string ForwardedChain(const Headers& h, std::string_view peer, const AddressSet& trusted) {
  if (trusted.empty() || !trusted.Contains(peer)) return std::string(peer);
  const auto hops = ForwardedHops(h, peer);
  std::string out;
  for (size_t i = ClientHop(hops, trusted); i < hops.size(); ++i) {
    if (!out.empty()) out += ", ";
    out += hops[i];
  }
  return out;
}

}  // namespace kova
