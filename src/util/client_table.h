// Per-client abuse state in a table of fixed size: a token bucket for the
// request rate, a window of refused requests that starts a ban, and the
// count of open connections. The table never grows: a flood of distinct
// addresses evicts the least recently seen clients of a slot's set, banned
// ones last. ClientStore is the seam for a store shared by several
// instances; LocalClientStore is the table of one process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/address_set.h"

namespace kova {

// IPv4 addresses are held in their mapped IPv6 form (::ffff:a.b.c.d).
inline bool IsIPv4(const IPAddress& a) { return a.hi == 0 && (a.lo >> 32) == 0xffffu; }

// "192.0.2.1", "2001:db8::1", "[2001:db8::1]", "::ffff:192.0.2.1"; nothing
// else (no port, no zone).
std::optional<IPAddress> ParseAddressText(std::string_view text);

// An address range: "10.0.0.0/8", "2001:db8::/32", or one address.
struct CIDR {
  IPAddress base;
  int bits = 128;  // of the 128-bit form: an IPv4 /8 is 104
  bool Contains(const IPAddress& a) const;
};
std::optional<CIDR> ParseCIDR(std::string_view text);

// The key of a client: its IPv4 address, or its IPv6 address cut to the
// first v6PrefixBits (64: one key per /64, the least a host is given).
IPAddress ClientKeyOf(const IPAddress& a, int v6PrefixBits);
// The key as text: "192.0.2.1", or "2001:db8:1:2::/64" for a cut IPv6 key.
std::string ClientKeyText(const IPAddress& key, int v6PrefixBits);

// A rate: "50/s", "5/m", "100/h", "1000/d" (events per unit, a positive
// whole number). The bucket holds twice the rate's count.
struct Rate {
  uint32_t count = 0;
  int64_t periodNs = 0;
  bool operator==(const Rate&) const = default;
};
std::optional<Rate> ParseRate(std::string_view text);
std::string FormatRate(const Rate& r);

// A token bucket, refilled continuously at count per period up to twice
// count; a take costs one token.
struct TokenBucket {
  double tokens = -1;  // below zero: never used (full)
  int64_t lastNs = 0;
  // 0 when a token was taken; otherwise the whole seconds until one is
  // there (at least 1).
  int64_t Take(const Rate& r, int64_t nowNs);
  // Takes n tokens taken elsewhere, down to an empty bucket.
  void Drain(const Rate& r, uint32_t n, int64_t nowNs);
};

// Refused requests counted from the first in a window of within: the after-th
// one inside it starts a ban.
struct BanRule {
  uint32_t after = 0;
  int64_t withinNs = 0;
  int64_t forNs = 0;
};

enum class RefusalKind : uint8_t { BlockPage, CSRF, BadRequest };
std::string_view RefusalName(RefusalKind k);

struct BanWindow {
  int64_t windowStartNs = 0;
  uint32_t refusals = 0;
  int64_t bannedUntilNs = 0;  // 0: not banned
  int64_t bannedSinceNs = 0;
  uint32_t bannedRefusals = 0;  // refusals that started the ban
  uint32_t hitsWhileBanned = 0;
  RefusalKind reason = RefusalKind::BlockPage;

  bool Banned(int64_t nowNs) const { return bannedUntilNs > nowNs; }
  // Counts a refusal; true when it starts a ban.
  bool Refuse(const BanRule& rule, RefusalKind kind, int64_t nowNs);
};

// "10m", "60s", "1h30m", "500ms", "1d": whole numbers, each with its unit.
std::optional<int64_t> ParseDurationNs(std::string_view text);

// The abuse settings of one configuration, parsed; inactive when empty.
struct AbuseSettings {
  std::optional<BanRule> ban;
  std::optional<Rate> requests;
  uint32_t connections = 0;
  struct PathRate {
    std::string prefix;
    Rate rate;
  };
  std::vector<PathRate> paths;  // longest prefix first
  std::vector<CIDR> allow;
  int ipv6PrefixBits = 64;
  // The values that could not be read, as "Key: value".
  std::vector<std::string> errors;

  bool Active() const { return ban || requests || connections > 0 || !paths.empty(); }
  bool Allowed(const IPAddress& a) const;
  // The limit of the longest prefix of path that has one, with its slot
  // (1-based index), or null.
  const PathRate* PathLimit(std::string_view path, uint32_t* slot) const;
};

// What the store answers for a request.
struct RequestAnswer {
  bool banned = false;
  int64_t retryAfterSeconds = 0;  // over the rate when non-zero
};

struct BanEvent {
  IPAddress key;
  uint32_t refusals = 0;  // that started it
  uint32_t hitsWhileBanned = 0;
  RefusalKind reason = RefusalKind::BlockPage;
  int64_t sinceNs = 0;
};

class ClientStore {
 public:
  virtual ~ClientStore() = default;
  // The ban check and, when rate is set, one token from the client's bucket
  // (a banned client takes none). slot > 0 keys a bucket of its own
  // (a stricter path limit) and skips the ban check.
  virtual RequestAnswer OnRequest(const IPAddress& key, uint32_t slot, const Rate* rate, int64_t nowNs) = 0;
  // A refused request; the event when it started a ban.
  virtual std::optional<BanEvent> OnRefusal(const IPAddress& key, const BanRule& rule, RefusalKind kind,
                                            int64_t nowNs) = 0;
  // A new connection: false when the client already holds cap (0: no cap)
  // or is banned and has kept going (closeBannedAfter refused requests
  // while banned); otherwise it is counted until OnClose.
  enum class Connect { Admitted, OverCap, Banned };
  virtual Connect OnConnect(const IPAddress& key, uint32_t cap, uint32_t closeBannedAfter, int64_t nowNs) = 0;
  virtual void OnClose(const IPAddress& key) = 0;
  // Ends the bans past their time, calling ended for each.
  virtual void Sweep(int64_t nowNs, const std::function<void(const BanEvent&)>& ended) = 0;
  // A ban another instance started, until untilNs; false when the client
  // was banned here already (until then or later).
  virtual bool Impose(const IPAddress& key, int64_t untilNs, uint32_t refusals, RefusalKind reason, int64_t nowNs) = 0;
  // n requests other instances served the client (slot as in OnRequest):
  // taken from its bucket, so that the fleet shares one rate.
  virtual void Drain(const IPAddress& key, uint32_t slot, const Rate& rate, uint32_t n, int64_t nowNs) = 0;
  // Bans dropped before their end to make room.
  virtual uint64_t EvictedBans() const = 0;
};

class LocalClientStore final : public ClientStore {
 public:
  static constexpr size_t kWays = 8;
  // Rounded up to a whole number of sets of kWays.
  explicit LocalClientStore(size_t capacity);

  RequestAnswer OnRequest(const IPAddress& key, uint32_t slot, const Rate* rate, int64_t nowNs) override;
  std::optional<BanEvent> OnRefusal(const IPAddress& key, const BanRule& rule, RefusalKind kind,
                                    int64_t nowNs) override;
  Connect OnConnect(const IPAddress& key, uint32_t cap, uint32_t closeBannedAfter, int64_t nowNs) override;
  void OnClose(const IPAddress& key) override;
  void Sweep(int64_t nowNs, const std::function<void(const BanEvent&)>& ended) override;
  bool Impose(const IPAddress& key, int64_t untilNs, uint32_t refusals, RefusalKind reason, int64_t nowNs) override;
  void Drain(const IPAddress& key, uint32_t slot, const Rate& rate, uint32_t n, int64_t nowNs) override;

  size_t Capacity() const { return entries_.size(); }
  // A set full of bans gives up its oldest to make room.
  uint64_t EvictedBans() const override { return evictedBans_.load(std::memory_order_relaxed); }
  // Entries in use (for tests and the metrics; walks the table).
  size_t Used() const;

 private:
  struct Entry {
    IPAddress key;
    uint32_t slot = 0;
    bool used = false;
    uint32_t connections = 0;
    int64_t lastSeenNs = 0;
    TokenBucket bucket;
    BanWindow ban;
  };
  static constexpr size_t kLocks = 64;
  // The entry for key in its set, claimed (evicting) when create; null
  // when absent. Called under the set's lock.
  Entry* find(const IPAddress& key, uint32_t slot, bool create, int64_t nowNs, size_t set);
  size_t setOf(const IPAddress& key, uint32_t slot) const;
  std::mutex& lockOf(size_t set) { return locks_[set % kLocks].mu; }

  struct alignas(64) Lock {
    std::mutex mu;
  };
  std::vector<Entry> entries_;
  size_t sets_;
  std::array<Lock, kLocks> locks_;
  std::atomic<uint64_t> evictedBans_{0};
};

}  // namespace kova
