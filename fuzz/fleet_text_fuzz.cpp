// The texts a fleet's instances read from each other: Redis addresses of
// the configuration and lease files in a shared certs directory. What
// parses writes out and parses back the same; nothing else is taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "autocert/cache.h"
#include "util/redis_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto u = kova::ParseRedisURL(text)) {
    if (u->host.empty() || u->port < 1 || u->port > 65535 || u->db < 0) std::abort();
    auto again = kova::ParseRedisURL(u->Text());
    if (!again || again->host != u->host || again->port != u->port || again->db != u->db) std::abort();
  }

  using kova::autocert::DirCache;
  if (auto lease = DirCache::ParseLease(text)) {
    if (lease->holder.find('\n') != std::string::npos) std::abort();
    auto again = DirCache::ParseLease(DirCache::LeaseText(lease->holder, lease->untilMs));
    if (!again || again->holder != lease->holder || again->untilMs != lease->untilMs) std::abort();
  }
  return 0;
}
