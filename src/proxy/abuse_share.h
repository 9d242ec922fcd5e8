// Bans and request counters shared by a fleet of instances through Redis.
// Requests never wait for Redis: they decide from the local tables, and note
// what they did (a ban started, a request served under a rate) in a small
// bounded table. A thread of its own exchanges with Redis a few times a
// second:
//   - a ban started here is written as kova:ban:<client> (expiring with the
//     ban) and appended to the stream kova:bans; every instance reads the
//     stream and bans the client for the rest of its time;
//   - requests served are added to per-window counters
//     kova:req:<window>:<path limit>:<client>; what the reply says the other
//     instances served since the last exchange is taken from the client's
//     local bucket, so the fleet together keeps to one rate.
// A Redis that is down or slow costs the thread one short timeout, then a
// backoff; meanwhile the local tables decide alone (logged once, and once
// when Redis is back). Bans started meanwhile are published when it is.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "proxy/admission.h"
#include "util/redis_client.h"

namespace kova {

class SharedAbuse final : public AdmissionShare {
 public:
  struct Options {
    std::chrono::milliseconds interval{200};
    RedisClient::Options redis;
    // Distinct clients noted between two exchanges; beyond, requests are
    // not shared (the local rate still holds).
    size_t maxPending = 65536;
    // Bans waiting for a Redis that is down.
    size_t maxQueuedBans = 10000;
  };
  SharedAbuse(Admission& admission, RedisURL url, Options options);
  SharedAbuse(Admission& admission, RedisURL url) : SharedAbuse(admission, std::move(url), Options{}) {}
  ~SharedAbuse() override;
  SharedAbuse(const SharedAbuse&) = delete;
  SharedAbuse& operator=(const SharedAbuse&) = delete;

  // Runs Exchange every interval on a thread named kova-redis until Stop,
  // which makes one last exchange (bans started just before a stop reach
  // the fleet) and joins it.
  void Start();
  void Stop();
  // One exchange; true when Redis answered.
  bool Exchange();

  void BanStarted(const IPAddress& key, int v6PrefixBits, int64_t forNs, uint32_t refusals,
                  RefusalKind reason) override;
  void Served(const IPAddress& key, int v6PrefixBits, uint32_t slot, std::string_view prefix,
              const Rate& rate) override;

  bool Up() const { return up_.load(std::memory_order_relaxed); }
  const RedisClient& redis() const { return redis_; }
  struct Counts {
    std::atomic<uint64_t> bansPublished{0}, bansReceived{0}, requestsShared{0}, requestsDrained{0}, notesDropped{0};
  };
  const Counts& counts() const { return counts_; }

 private:
  struct Key {
    IPAddress client;
    uint32_t slot = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Pending {
    uint32_t n = 0;
    Rate rate;
    int bits = 64;
    std::string prefix;
  };
  struct Window {
    int64_t index = -1;
    uint64_t own = 0;     // added by this instance in this window
    uint64_t others = 0;  // the others' part already drained
    Rate rate;
  };
  struct QueuedBan {
    IPAddress key;
    int bits = 64;
    int64_t untilNs = 0;  // steady clock
    uint32_t refusals = 0;
    RefusalKind reason = RefusalKind::BlockPage;
  };
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<Key, Pending, KeyHash> pending;
  };

  void run();
  void noteState(bool up, const std::string& why);

  Admission& admission_;
  RedisClient redis_;
  const Options options_;
  const std::string instance_;
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> pendingCount_{0};
  std::mutex bansMu_;
  std::deque<QueuedBan> bans_;
  // The exchange thread's own state.
  std::mutex exchangeMu_;
  std::unordered_map<Key, Window, KeyHash> windows_;
  std::string lastStreamId_ = "0-0";
  bool everAnswered_ = false;
  bool reportedDown_ = false;

  std::atomic<bool> up_{false};
  Counts counts_;
  std::mutex runMu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The shared abuse state the metrics show (null: none); set at start.
void SetMetricsSharedAbuse(const SharedAbuse* share);
void RenderSharedAbuseMetrics(std::string& out);

}  // namespace kova
