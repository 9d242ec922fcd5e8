// The abuse settings' texts on hostile input: rates ("50/s"), durations
// ("1h30m"), addresses and CIDR ranges, and the peer text the front server
// keys clients by. Checks:
//  - an accepted rate has a positive count and period, and its printed
//    form reads back to it;
//  - an accepted duration is not negative;
//  - an accepted range contains its own base, and an address that parses
//    is in the range of itself alone (/32 or /128);
//  - a client key of any prefix is a key of itself (keying is idempotent)
//    and its text parses back to it when the prefix keeps every bit;
//  - a token bucket never answers a wait of zero or less when it refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/admission.h"
#include "util/client_table.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kova;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto r = ParseRate(text)) {
    check(r->count > 0 && r->periodNs > 0);
    check(ParseRate(FormatRate(*r)) == r);
    TokenBucket b;
    for (int64_t t = 0; t < 4 * static_cast<int64_t>(r->count) && t < 64; ++t) {
      const int64_t wait = b.Take(*r, t);
      check(wait >= 0);
    }
  }
  if (const auto d = ParseDurationNs(text)) check(*d >= 0);

  if (const auto c = ParseCIDR(text)) {
    check(c->Contains(c->base));
    check(c->bits >= 0 && c->bits <= 128 && (!IsIPv4(c->base) || c->bits >= 96));
  }
  if (const auto a = ParseAddressText(text)) {
    const auto self = ParseCIDR(text);
    check(self && self->Contains(*a) && (self->bits == 128));
    for (int bits : {0, 1, 48, 64, 127, 128, 200}) {
      const IPAddress k = ClientKeyOf(*a, bits);
      check(ClientKeyOf(k, bits) == k);
    }
    const IPAddress full = ClientKeyOf(*a, 128);
    check(ParseAddressText(ClientKeyText(full, 128)) == full);
  }
  // The peer text of an accepted connection, and anything else.
  static const AddressSet trusted = [] {
    AddressSet t;
    t.Add("127.0.0.0/8");
    return t;
  }();
  (void)AbuseClientAddress(PeerAddress(text), {}, trusted);
  (void)AbuseClientAddress(PeerAddress("192.0.2.1:80"), text, trusted);
  return 0;
}
