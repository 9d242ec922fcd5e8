/*
 * Parses addresses, ranges, rates and durations for the abuse limits, and keeps per-client state
 * in a set-associative table. A key and slot hash to one set of eight entries; find returns the
 * match there or claims an entry, and the bucket or ban code then works on it. Slot 0 holds a
 * client's ban, connection count and general bucket, higher slots the path-limit buckets. Methods
 * that call find take the set's lock first and hold it until they are done with the entry.
 */
#include "util/client_table.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

namespace kova {

namespace {

// The top bits of a; bits 0 gives zero.
IPAddress masked(const IPAddress& a, int bits) {
  IPAddress m;
  if (bits <= 0) return m;
  if (bits >= 128) return a;
  if (bits >= 64) {
    m.hi = a.hi;
    // At exactly 64 bits the shift would be by 64, which is undefined for a 64-bit value. For 104
    // bits it is 24.
    m.lo = bits == 64 ? 0 : a.lo & (~uint64_t{0} << (128 - bits));
  } else {
    m.hi = a.hi & (~uint64_t{0} << (64 - bits));
  }
  return m;
}

// A seeded mix, so that which addresses share a set is not known outside.
uint64_t mix(uint64_t x, uint64_t seed) {
  x ^= seed;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// Drawn once and then fixed, since setOf must send a key to the same set on every call.
// Initialising a local static is thread-safe.
uint64_t processSeed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

}  // namespace

std::optional<IPAddress> ParseAddressText(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  IPAddress a;
  if (!ParseIPAddress(text, a)) return std::nullopt;
  return a;
}

// Works only when base has no bits set past the prefix, as ParseCIDR leaves it; otherwise nothing
// would match. An IPv4 /0 is held as 96 bits and so matches IPv4 addresses alone.
bool CIDR::Contains(const IPAddress& a) const { return masked(a, bits) == base; }

std::optional<CIDR> ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  auto addr = ParseAddressText(text.substr(0, slash));
  if (!addr) return std::nullopt;
  const int width = IsIPv4(*addr) ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view n = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), bits);
    if (n.empty() || ec != std::errc() || end != n.data() + n.size() || bits < 0 || bits > width) return std::nullopt;
  }
  CIDR c;
  c.bits = bits + (128 - width);
  c.base = masked(*addr, c.bits);
  return c;
}

IPAddress ClientKeyOf(const IPAddress& a, int v6PrefixBits) {
  // The lower clamp matters: with 0 bits masked would give zero for all IPv6 clients, and they
  // would share one bucket and one ban.
  return IsIPv4(a) ? a : masked(a, std::clamp(v6PrefixBits, 1, 128));
}

std::string ClientKeyText(const IPAddress& key, int v6PrefixBits) {
  unsigned char b[16];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(key.hi >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(key.lo >> (56 - 8 * i));
  char buf[INET6_ADDRSTRLEN];
  if (IsIPv4(key)) {
    inet_ntop(AF_INET, b + 12, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, b, buf, sizeof buf);
  if (v6PrefixBits >= 128) return buf;
  return fmt::format("{}/{}", buf, std::clamp(v6PrefixBits, 1, 128));
}

std::optional<Rate> ParseRate(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  uint32_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + slash, count);
  // A zero count must not get through, since Take divides by the rate.
  if (ec != std::errc() || end != text.data() + slash || count == 0 || count > 1000000000) return std::nullopt;
  const std::string_view unit = text.substr(slash + 1);
  int64_t period = 0;
  if (unit == "s") period = 1'000'000'000;
  if (unit == "m") period = 60'000'000'000;
  if (unit == "h") period = 3'600'000'000'000;
  if (unit == "d") period = 86'400'000'000'000;
  if (period == 0) return std::nullopt;
  return Rate{count, period};
}

std::string FormatRate(const Rate& r) {
  const char* unit = r.periodNs == 1'000'000'000       ? "s"
                     : r.periodNs == 60'000'000'000    ? "m"
                     : r.periodNs == 3'600'000'000'000 ? "h"
                                                       : "d";
  return fmt::format("{}/{}", r.count, unit);
}

namespace {

// Credits the time since lastNs on demand: at 50/s the capacity is 100 and 20 ms adds one token.
// lastNs never moves back, so the same stretch of time is not credited twice.
void refill(TokenBucket& b, const Rate& r, int64_t nowNs) {
  const double capacity = 2.0 * r.count;
  const double perNs = static_cast<double>(r.count) / static_cast<double>(r.periodNs);
  if (b.tokens < 0) {
    b.tokens = capacity;
  } else if (nowNs > b.lastNs) {
    b.tokens = std::min(capacity, b.tokens + static_cast<double>(nowNs - b.lastNs) * perNs);
  }
  b.lastNs = std::max(b.lastNs, nowNs);
}

}  // namespace

void TokenBucket::Drain(const Rate& r, uint32_t n, int64_t nowNs) {
  refill(*this, r, nowNs);
  // The floor of zero is needed because refill reads a negative count as a bucket never used and
  // would fill it.
  tokens = std::max(0.0, tokens - n);
}

int64_t TokenBucket::Take(const Rate& r, int64_t nowNs) {
  const double perNs = static_cast<double>(r.count) / static_cast<double>(r.periodNs);
  refill(*this, r, nowNs);
  if (tokens >= 1.0) {
    tokens -= 1.0;
    return 0;
  }
  // At 5/m an empty bucket needs 12 s for one token. At 50/s it needs 20 ms, rounded up to 1,
  // since 0 means a token was taken.
  const double waitNs = (1.0 - tokens) / perNs;
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(waitNs / 1e9)));
}

std::optional<int64_t> ParseDurationNs(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t total = 0;
  while (!text.empty()) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end == text.data() || n < 0 || n > 1'000'000'000) return std::nullopt;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    int64_t unit = 0;
    size_t len = 1;
    // Must be tried before "m", or "500ms" would be read as 500 minutes with a stray "s" left.
    if (text.starts_with("ms")) {
      unit = 1'000'000;
      len = 2;
    } else if (text.starts_with('s')) {
      unit = 1'000'000'000;
    } else if (text.starts_with('m')) {
      unit = 60'000'000'000;
    } else if (text.starts_with('h')) {
      unit = 3'600'000'000'000;
    } else if (text.starts_with('d')) {
      unit = 86'400'000'000'000;
    } else {
      return std::nullopt;
    }
    text.remove_prefix(len);
    // At most about 30 years in all: nothing overflows.
    if (n > 1'000'000'000'000'000'000 / unit || total > 1'000'000'000'000'000'000 - n * unit) return std::nullopt;
    total += n * unit;
  }
  return total;
}

bool AbuseSettings::Allowed(const IPAddress& a) const {
  return std::any_of(allow.begin(), allow.end(), [&](const CIDR& c) { return c.Contains(a); });
}

// The first match is the longest prefix only because paths is sorted that way. Slots start at 1,
// as 0 is the general entry; *slot is left untouched when nothing matches.
const AbuseSettings::PathRate* AbuseSettings::PathLimit(std::string_view path, uint32_t* slot) const {
  for (size_t i = 0; i < paths.size(); ++i)
    if (path.starts_with(paths[i].prefix)) {
      *slot = static_cast<uint32_t>(i + 1);
      return &paths[i];
    }
  return nullptr;
}

std::string_view RefusalName(RefusalKind k) {
  switch (k) {
    case RefusalKind::BlockPage:
      return "block page";
    case RefusalKind::CSRF:
      return "CSRF refusal";
    case RefusalKind::BadRequest:
      return "bad request";
  }
  return "refusal";
}

// With after = 3 and withinNs of 60 s, refusals at 0, 20 and 60 s start a ban at the third. Had
// the third come at 61 s, it would have opened a new window with a count of 1.
bool BanWindow::Refuse(const BanRule& rule, RefusalKind kind, int64_t nowNs) {
  if (Banned(nowNs)) {
    ++hitsWhileBanned;
    return false;
  }
  if (rule.after == 0) return false;
  if (refusals == 0 || nowNs - windowStartNs > rule.withinNs) {
    windowStartNs = nowNs;
    refusals = 0;
  }
  ++refusals;
  if (refusals < rule.after) return false;
  bannedSinceNs = nowNs;
  // At least 1 ns, since Banned needs an end strictly after nowNs.
  bannedUntilNs = nowNs + std::max<int64_t>(rule.forNs, 1);
  bannedRefusals = refusals;
  hitsWhileBanned = 0;
  reason = kind;
  refusals = 0;
  return true;
}

// A capacity of 20 gives 3 sets and 24 entries; 0 still gives one set. sets_ is computed from
// entries_, which therefore has to stay declared before it.
LocalClientStore::LocalClientStore(size_t capacity)
    : entries_(std::max<size_t>(1, (capacity + kWays - 1) / kWays) * kWays), sets_(entries_.size() / kWays) {}

size_t LocalClientStore::setOf(const IPAddress& key, uint32_t slot) const {
  const uint64_t seed = processSeed();
  return mix(key.hi ^ mix(key.lo ^ slot, seed), seed) % sets_;
}

// The result may be used only under the set's lock, as a later call can hand the entry to another
// client. With create it is not null: ranks end at 3, so the first entry examined already becomes
// a victim.
LocalClientStore::Entry* LocalClientStore::find(const IPAddress& key, uint32_t slot, bool create, int64_t nowNs,
                                                size_t set) {
  Entry* first = &entries_[set * kWays];
  Entry* victim = nullptr;
  // Lower ranks go first: a free entry, then an idle one, then one with
  // open connections, and a banned one only when the whole set is banned.
  int victimRank = 4;
  // A free entry does not end the search, because the key may still sit further on in the set and
  // must not be held twice.
  for (size_t i = 0; i < kWays; ++i) {
    Entry& e = first[i];
    if (e.used && e.slot == slot && e.key == key) return &e;
    if (!create) continue;
    const int rank = !e.used ? 0 : e.ban.Banned(nowNs) ? 3 : e.connections > 0 ? 2 : 1;
    const bool older =
        victim && (rank == 3 ? e.ban.bannedUntilNs < victim->ban.bannedUntilNs : e.lastSeenNs < victim->lastSeenNs);
    if (rank < victimRank || (rank == victimRank && older)) {
      victim = &e;
      victimRank = rank;
    }
  }
  if (!create) return nullptr;
  if (victim->used && victim->ban.Banned(nowNs)) evictedBans_.fetch_add(1, std::memory_order_relaxed);
  *victim = Entry{};
  victim->key = key;
  victim->slot = slot;
  victim->used = true;
  victim->lastSeenNs = nowNs;
  return victim;
}

RequestAnswer LocalClientStore::OnRequest(const IPAddress& key, uint32_t slot, const Rate* rate, int64_t nowNs) {
  const size_t set = setOf(key, slot);
  std::lock_guard lock(lockOf(set));
  RequestAnswer out;
  // Nothing to remember for a client that is neither limited nor known.
  Entry* e = find(key, slot, rate != nullptr, nowNs, set);
  if (e == nullptr) return out;
  e->lastSeenNs = nowNs;
  // Tested before Take, so a banned client's bucket is left as it was.
  if (slot == 0 && e->ban.Banned(nowNs)) {
    out.banned = true;
    return out;
  }
  if (rate) out.retryAfterSeconds = e->bucket.Take(*rate, nowNs);
  return out;
}

std::optional<BanEvent> LocalClientStore::OnRefusal(const IPAddress& key, const BanRule& rule, RefusalKind kind,
                                                    int64_t nowNs) {
  const size_t set = setOf(key, 0);
  std::lock_guard lock(lockOf(set));
  Entry* e = find(key, 0, true, nowNs, set);
  e->lastSeenNs = nowNs;
  if (!e->ban.Refuse(rule, kind, nowNs)) return std::nullopt;
  return BanEvent{key, e->ban.bannedRefusals, 0, kind, nowNs};
}

ClientStore::Connect LocalClientStore::OnConnect(const IPAddress& key, uint32_t cap, uint32_t closeBannedAfter,
                                                 int64_t nowNs) {
  const size_t set = setOf(key, 0);
  std::lock_guard lock(lockOf(set));
  Entry* e = find(key, 0, cap > 0, nowNs, set);
  if (e == nullptr) return Connect::Admitted;
  // Comes before the cap == 0 exit, so that a ban closes connections even without a cap.
  if (e->ban.Banned(nowNs) && e->ban.hitsWhileBanned >= closeBannedAfter) return Connect::Banned;
  if (cap == 0) return Connect::Admitted;
  if (e->connections >= cap) return Connect::OverCap;
  ++e->connections;
  e->lastSeenNs = nowNs;
  return Connect::Admitted;
}

void LocalClientStore::OnClose(const IPAddress& key) {
  const size_t set = setOf(key, 0);
  std::lock_guard lock(lockOf(set));
  // Evicted meanwhile: nothing is counted for it any more.
  if (Entry* e = find(key, 0, false, 0, set); e && e->connections > 0) --e->connections;
}

// Locks one set at a time. ended runs with that lock held, so it must not call a store method that
// locks: the same mutex could be taken twice.
void LocalClientStore::Sweep(int64_t nowNs, const std::function<void(const BanEvent&)>& ended) {
  for (size_t set = 0; set < sets_; ++set) {
    std::lock_guard lock(lockOf(set));
    for (size_t i = 0; i < kWays; ++i) {
      Entry& e = entries_[set * kWays + i];
      if (!e.used || e.ban.bannedUntilNs == 0 || e.ban.bannedUntilNs > nowNs) continue;
      const BanEvent ev{e.key, e.ban.bannedRefusals, e.ban.hitsWhileBanned, e.ban.reason, e.ban.bannedSinceNs};
      e.ban.bannedUntilNs = 0;
      e.ban.hitsWhileBanned = 0;
      ended(ev);
    }
  }
}

bool LocalClientStore::Impose(const IPAddress& key, int64_t untilNs, uint32_t refusals, RefusalKind reason,
                              int64_t nowNs) {
  const size_t set = setOf(key, 0);
  std::lock_guard lock(lockOf(set));
  Entry* e = find(key, 0, true, nowNs, set);
  e->lastSeenNs = nowNs;
  if (untilNs <= nowNs || e->ban.bannedUntilNs >= untilNs) return false;
  const bool was = e->ban.Banned(nowNs);
  if (!was) {
    e->ban.bannedSinceNs = nowNs;
    e->ban.bannedRefusals = refusals;
    e->ban.hitsWhileBanned = 0;
    e->ban.reason = reason;
    e->ban.refusals = 0;
  }
  // Lengthening a running ban keeps its start, reason and counts and returns false; the caller
  // sees true only for a new one.
  e->ban.bannedUntilNs = untilNs;
  return !was;
}

void LocalClientStore::Drain(const IPAddress& key, uint32_t slot, const Rate& rate, uint32_t n, int64_t nowNs) {
  const size_t set = setOf(key, slot);
  std::lock_guard lock(lockOf(set));
  // Creates the entry if need be, so that use elsewhere counts before the client is first seen
  // here: at 50/s, n = 30 leaves a new bucket at 70.
  Entry* e = find(key, slot, true, nowNs, set);
  e->lastSeenNs = nowNs;
  e->bucket.Drain(rate, n, nowNs);
}

size_t LocalClientStore::Used() const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.used; }));
}

}  // namespace kova
