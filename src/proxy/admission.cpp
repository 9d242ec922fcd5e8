/*
 * Decides whether a client's connections and requests are let in, and keeps the counters and log
 * lines about it. Entry points that take settings first let allowed addresses through, then reduce
 * the address to the client key and ask the store, which holds the bans, rates and open
 * connections. Served requests and bans started here are passed to the share, if one is set; bans
 * and counts from other instances come back through ImposeBan and Drain. The first ban in the
 * default instance starts a thread that sweeps out ended ones.
 */
#include "proxy/admission.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "report/log_manager.h"
#include "report/metrics.h"
#include "util/message_text.h"

namespace kova {

namespace {

// Steady time does not jump when the wall clock is set, but its values mean nothing in another
// process, so bans cross between instances as time left, not as an end time.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<IPAddress> AbuseClientAddress(const std::optional<IPAddress>& peer, std::string_view clientIP,
                                            const AddressSet& trustedProxies) {
  // A named client that does not parse is not replaced by the peer: the parse result is returned
  // as it is.
  if (!clientIP.empty()) return ParseAddressText(clientIP);
  if (peer && !trustedProxies.empty() && trustedProxies.Contains(*peer)) return std::nullopt;
  return peer;
}

std::optional<IPAddress> PeerAddress(std::string_view remoteAddr) {
  if (remoteAddr.empty()) return std::nullopt;
  const size_t colon = remoteAddr.rfind(':');
  if (colon != std::string_view::npos && (remoteAddr.front() == '[' || remoteAddr.find(':') == colon))
    remoteAddr = remoteAddr.substr(0, colon);
  return ParseAddressText(remoteAddr);
}

Admission& Admission::Default() {
  // Never destroyed: the sweeper thread may still run at exit.
  static Admission* admission = new Admission(std::make_unique<LocalClientStore>(kDefaultClients));
  return *admission;
}

Admission::Admission(std::unique_ptr<ClientStore> store) : store_(std::move(store)) {}

Admission::Answer Admission::AdmitRequest(const AbuseSettings& s, const IPAddress& client, std::string_view path) {
  Answer out;
  if (s.Allowed(client)) return out;
  const IPAddress key = ClientKeyOf(client, s.ipv6PrefixBits);
  const int64_t now = nowNs();
  // Slot 0 is the client's own rate. The store is asked even when no rate is set (null), because
  // the same answer tells whether the client is banned.
  const RequestAnswer a = store_->OnRequest(key, 0, s.requests ? &*s.requests : nullptr, now);
  if (a.banned) {
    counts_.bannedRequests.fetch_add(1, std::memory_order_relaxed);
    // Counted as a refusal of the banned client, so that one that keeps
    // going has its next connections closed at once.
    if (s.ban) store_->OnRefusal(key, *s.ban, RefusalKind::BlockPage, now);
    out.verdict = Verdict::Banned;
    return out;
  }
  if (a.retryAfterSeconds > 0) {
    counts_.limitedRequests.fetch_add(1, std::memory_order_relaxed);
    return {Verdict::Limited, a.retryAfterSeconds};
  }
  // Acquire pairs with the release in SetShare, so the share is seen fully built.
  AdmissionShare* share = share_.load(std::memory_order_acquire);
  // Told only once the client's own rate has let the request by. One that then fails its path
  // limit has still been shared under slot 0, but not under the path's slot.
  if (share && s.requests) share->Served(key, s.ipv6PrefixBits, 0, {}, *s.requests);
  uint32_t slot = 0;
  if (const auto* limit = s.PathLimit(path, &slot)) {
    const RequestAnswer p = store_->OnRequest(key, slot, &limit->rate, now);
    if (p.retryAfterSeconds > 0) {
      counts_.limitedPaths.fetch_add(1, std::memory_order_relaxed);
      return {Verdict::Limited, p.retryAfterSeconds};
    }
    if (share) share->Served(key, s.ipv6PrefixBits, slot, limit->prefix, limit->rate);
  }
  return out;
}

void Admission::Refused(const AbuseSettings& s, const IPAddress& client, RefusalKind kind) {
  if (!s.ban || s.Allowed(client)) return;
  const IPAddress key = ClientKeyOf(client, s.ipv6PrefixBits);
  // Holds a value only when this very refusal started a ban, so each ban is counted, logged and
  // shared once, however many refusals follow.
  const auto started = store_->OnRefusal(key, *s.ban, kind, nowNs());
  if (!started) return;
  counts_.bansStarted.fetch_add(1, std::memory_order_relaxed);
  ipv6PrefixBits_.store(s.ipv6PrefixBits, std::memory_order_relaxed);
  DefaultLog().Printf("BAN: {} banned for {} after {} refused requests within {} (last: {})",
                      ClientKeyText(key, s.ipv6PrefixBits), FormatDuration(s.ban->forNs), started->refusals,
                      FormatDuration(s.ban->withinNs), RefusalName(kind));
  if (AdmissionShare* share = share_.load(std::memory_order_acquire))
    share->BanStarted(key, s.ipv6PrefixBits, s.ban->forNs, started->refusals, kind);
  startSweeper();
}

// Unlike Refused, this does not tell the share: the ban came from there, and passing it on would
// send it round the instances again.
bool Admission::ImposeBan(const IPAddress& key, int v6PrefixBits, int64_t restNs, uint32_t refusals,
                          RefusalKind reason) {
  const int64_t now = nowNs();
  if (restNs <= 0 || !store_->Impose(key, now + restNs, refusals, reason, now)) return false;
  counts_.bansStarted.fetch_add(1, std::memory_order_relaxed);
  counts_.bansImposed.fetch_add(1, std::memory_order_relaxed);
  ipv6PrefixBits_.store(v6PrefixBits, std::memory_order_relaxed);
  // Rounded to the nearest second for the log line only: 89.6 s left reads as 90 s, while the
  // store keeps the exact end.
  DefaultLog().Printf("BAN: {} banned for {} by another instance after {} refused requests (last: {})",
                      ClientKeyText(key, v6PrefixBits),
                      FormatDuration((restNs + 500'000'000) / 1'000'000'000 * 1'000'000'000), refusals,
                      RefusalName(reason));
  startSweeper();
  return true;
}

void Admission::Drain(const IPAddress& key, uint32_t slot, const Rate& rate, uint32_t n) {
  if (n > 0) store_->Drain(key, slot, rate, n, nowNs());
}

Admission::Ticket Admission::AdmitConnection(const AbuseSettings& s, const IPAddress& client) {
  Ticket t;
  if (s.Allowed(client) || (!s.ban && s.connections == 0)) return t;
  const IPAddress key = ClientKeyOf(client, s.ipv6PrefixBits);
  // A banned client that has had After block pages since its ban began
  // has kept going: its connections are closed unread.
  const uint32_t keptGoing = s.ban ? s.ban->after : 0;
  // With no ban configured, UINT32_MAX puts the refusal threshold out of practical reach, leaving
  // the connection cap to decide.
  const auto c = store_->OnConnect(key, s.connections, s.ban ? keptGoing : UINT32_MAX, nowNs());
  if (c == ClientStore::Connect::OverCap) counts_.connectionsOverCap.fetch_add(1, std::memory_order_relaxed);
  if (c == ClientStore::Connect::Banned) counts_.connectionsBanned.fetch_add(1, std::memory_order_relaxed);
  t.verdict = c;
  // Only an admitted connection under a cap is counted. The ticket records this so that the caller
  // knows whether ConnectionClosed is owed.
  t.counted = c == ClientStore::Connect::Admitted && s.connections > 0;
  t.key = key;
  return t;
}

void Admission::ConnectionClosed(const IPAddress& key) { store_->OnClose(key); }

void Admission::Sweep(int64_t now) {
  // Saves walking the table when no ban is running.
  if (BansActive() <= 0) return;
  const int bits = ipv6PrefixBits_.load(std::memory_order_relaxed);
  store_->Sweep(now, [&](const BanEvent& e) {
    counts_.bansEnded.fetch_add(1, std::memory_order_relaxed);
    DefaultLog().Printf(
        "BAN: {} ban ended after {}; {} requests refused while banned (banned after {} refused "
        "requests, last: {})",
        ClientKeyText(e.key, bits), FormatDuration(now - e.sinceNs), e.hitsWhileBanned, e.refusals,
        RefusalName(e.reason));
  });
}

// Evicted bans leave the table without an end event, so they are subtracted too: 5 started, 2
// ended and 1 evicted leave 2. The counters are read one after another, so the result can be
// briefly off, even negative.
int64_t Admission::BansActive() const {
  return static_cast<int64_t>(counts_.bansStarted.load(std::memory_order_relaxed)) -
         static_cast<int64_t>(counts_.bansEnded.load(std::memory_order_relaxed)) -
         static_cast<int64_t>(store_->EvictedBans());
}

void Admission::startSweeper() {
  if (this != &Default()) return;  // tests sweep by hand
  // The exception is caught inside the callable, so call_once counts a failed start as done and
  // does not try again at the next ban.
  std::call_once(sweeper_, [this] {
    try {
      std::thread([this] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          Sweep(nowNs());
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: bans still end on time, their end lines are lost.
    }
  });
}

void RenderAdmissionMetrics(std::string& out) {
  const Admission& a = Admission::Default();
  const auto& c = a.counts();
  // Each value is read on its own, so the lines are not one snapshot of a single moment.
  const auto v = [](const std::atomic<uint64_t>& x) { return x.load(std::memory_order_relaxed); };
  out += "# HELP kova_bans_started_total Client bans started after repeated refused requests.\n";
  out += "# TYPE kova_bans_started_total counter\n";
  out += fmt::format("kova_bans_started_total {}\n", v(c.bansStarted));
  out += "# HELP kova_bans_shared_total Bans started here on the word of another instance (counted in started).\n";
  out += "# TYPE kova_bans_shared_total counter\n";
  out += fmt::format("kova_bans_shared_total {}\n", v(c.bansImposed));
  out += "# HELP kova_bans_active Clients banned now.\n# TYPE kova_bans_active gauge\n";
  // A gauge of clients cannot be negative, though BansActive can be for a moment.
  out += fmt::format("kova_bans_active {}\n", std::max<int64_t>(0, a.BansActive()));
  out += "# HELP kova_banned_requests_total Requests of banned clients, answered with the block page.\n";
  out += "# TYPE kova_banned_requests_total counter\n";
  out += fmt::format("kova_banned_requests_total {}\n", v(c.bannedRequests));
  out += "# HELP kova_rate_limited_requests_total Requests answered 429, by the limit they were over.\n";
  out += "# TYPE kova_rate_limited_requests_total counter\n";
  // Doubled braces are fmt's escape for literal ones: the line reads {limit="client"}.
  out += fmt::format("kova_rate_limited_requests_total{{limit=\"client\"}} {}\n", v(c.limitedRequests));
  out += fmt::format("kova_rate_limited_requests_total{{limit=\"path\"}} {}\n", v(c.limitedPaths));
  out += "# HELP kova_refused_connections_total Client connections closed unread, by reason.\n";
  out += "# TYPE kova_refused_connections_total counter\n";
  out += fmt::format("kova_refused_connections_total{{reason=\"cap\"}} {}\n", v(c.connectionsOverCap));
  out += fmt::format("kova_refused_connections_total{{reason=\"banned\"}} {}\n", v(c.connectionsBanned));
}

}  // namespace kova
