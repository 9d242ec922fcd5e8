// Abuse control at the door: bans after repeated refused requests, request
// rates per client and per path prefix, and a cap on each client's open
// connections. The front server asks here once per connection and once per
// request head, before any screening or backend work; the answers are one
// lookup in a table of fixed size.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/client_table.h"

namespace kova {

// The address abuse control keys a client by, so that which address counts
// is decided in one place: the client the front server resolved (clientIP,
// named by a trusted proxy), else the connected peer. A trusted proxy with
// no client named stands for many clients and is limited as none of them:
// null. What an untrusted peer writes in X-Forwarded-For is never read.
std::optional<IPAddress> AbuseClientAddress(const std::optional<IPAddress>& peer, std::string_view clientIP,
                                            const AddressSet& trustedProxies);
// The peer's address from its "host:port" text (an IPv6 host in brackets),
// read once per connection.
std::optional<IPAddress> PeerAddress(std::string_view remoteAddr);

// What this instance tells a store shared by the fleet: a ban it started,
// and each request it served under a rate. Both calls are made on request
// paths and must only note the event (the exchange runs elsewhere).
class AdmissionShare {
 public:
  virtual ~AdmissionShare() = default;
  virtual void BanStarted(const IPAddress& key, int v6PrefixBits, int64_t forNs, uint32_t refusals,
                          RefusalKind reason) = 0;
  // slot as in ClientStore::OnRequest; prefix is the path limit's ("" for
  // the client's own rate), which names the counter across instances.
  virtual void Served(const IPAddress& key, int v6PrefixBits, uint32_t slot, std::string_view prefix,
                      const Rate& rate) = 0;
};

class Admission {
 public:
  // The process's one, with a table of kDefaultClients entries.
  static Admission& Default();
  static constexpr size_t kDefaultClients = 65536;

  explicit Admission(std::unique_ptr<ClientStore> store);

  enum class Verdict { Pass, Banned, Limited };
  struct Answer {
    Verdict verdict = Verdict::Pass;
    int64_t retryAfterSeconds = 0;  // Limited
  };
  Answer AdmitRequest(const AbuseSettings& s, const IPAddress& client, std::string_view path);
  // A request refused by the checks (block page, CSRF, a head that does not
  // parse); may start a ban, which is logged.
  void Refused(const AbuseSettings& s, const IPAddress& client, RefusalKind kind);

  // A new connection; when counted, ConnectionClosed(key) must follow.
  struct Ticket {
    ClientStore::Connect verdict = ClientStore::Connect::Admitted;
    bool counted = false;
    IPAddress key;
  };
  Ticket AdmitConnection(const AbuseSettings& s, const IPAddress& client);
  void ConnectionClosed(const IPAddress& key);

  // The fleet's share (null: none); set once at start, before requests.
  void SetShare(AdmissionShare* share) { share_.store(share, std::memory_order_release); }
  // A ban another instance started, restNs still to run; one log line when
  // it starts here. False when the client was banned here already.
  bool ImposeBan(const IPAddress& key, int v6PrefixBits, int64_t restNs, uint32_t refusals, RefusalKind reason);
  // Requests other instances served the client under rate.
  void Drain(const IPAddress& key, uint32_t slot, const Rate& rate, uint32_t n);

  // Ends the bans past their time, one log line each (the sweeper thread
  // calls it every second; tests call it directly).
  void Sweep(int64_t nowNs);
  int64_t BansActive() const;

  // Counters for the metrics.
  struct Counts {
    std::atomic<uint64_t> bansStarted{0}, bansEnded{0}, limitedRequests{0}, limitedPaths{0}, bannedRequests{0},
        connectionsOverCap{0}, connectionsBanned{0}, bansImposed{0};
  };
  const Counts& counts() const { return counts_; }

 private:
  void startSweeper();

  std::unique_ptr<ClientStore> store_;
  std::atomic<AdmissionShare*> share_{nullptr};
  Counts counts_;
  std::once_flag sweeper_;
  // The prefix length of the last ban's settings, for the end lines.
  std::atomic<int> ipv6PrefixBits_{64};
};

// Metrics lines of the default admission (registered by the metrics server).
void RenderAdmissionMetrics(std::string& out);

}  // namespace kova
