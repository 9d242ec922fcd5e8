/*
 * Shares bans and request counts with other instances through Redis. BanStarted and Served only
 * queue in memory; a background thread calls Exchange at each interval and once more when stopped.
 * Exchange empties the queues, reads Redis's clock, sends everything in one pipeline and applies
 * the replies: requests served elsewhere are drained from the local Admission, and bans from
 * elsewhere are imposed on it. If Redis fails, unexpired bans are queued again and the counts are
 * dropped.
 */
#include "proxy/abuse_share.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <random>
#include <vector>

#include "report/log_manager.h"

namespace kova {

namespace {

// Requests are counted per 10 s window of Redis's clock, and the window's number is part of the
// counter's name: 1700000012345 ms falls in window 170000001.
constexpr int64_t kWindowMs = 10'000;
constexpr const char* kBanStream = "kova:bans";

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Marks this process's own stream entries so that Exchange can skip them. The random part tells
// apart processes that share a host name and pid, as containers may.
std::string newInstanceId() {
  char host[64] = {};
  gethostname(host, sizeof host - 1);
  std::random_device rd;
  return fmt::format("{}:{}:{:08x}", host, getpid(), rd());
}

// True only if the whole text is one decimal number that fits: "12x" and the empty string fail.
bool parseI64(std::string_view s, int64_t& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Redis's clock in milliseconds from the reply of TIME.
std::optional<int64_t> timeMs(const RedisReply& r) {
  int64_t sec = 0, usec = 0;
  if (r.type != RedisReply::Type::Array || r.elements.size() != 2 || !parseI64(r.elements[0].str, sec) ||
      !parseI64(r.elements[1].str, usec))
    return std::nullopt;
  // TIME answers seconds and microseconds: "1700000012" and "345678" give 1700000012345.
  return sec * 1000 + usec / 1000;
}

// Not owned: the object set here must outlive its use by RenderSharedAbuseMetrics, or be replaced
// by null first.
std::atomic<const SharedAbuse*> metricsShare{nullptr};

}  // namespace

size_t SharedAbuse::KeyHash::operator()(const Key& k) const noexcept {
  uint64_t x = k.client.hi * 0x9e3779b97f4a7c15ull ^ (k.client.lo + k.slot) * 0xc2b2ae3d27d4eb4full;
  // Folds the high bits into the low ones, which choose the shard.
  x ^= x >> 29;
  return static_cast<size_t>(x);
}

SharedAbuse::SharedAbuse(Admission& admission, RedisURL url, Options options)
    : admission_(admission), redis_(std::move(url), options.redis), options_(options), instance_(newInstanceId()) {}

SharedAbuse::~SharedAbuse() { Stop(); }

void SharedAbuse::Start() {
  std::lock_guard lock(runMu_);
  // A second Start while the thread exists does nothing; after Stop has joined it, a new one can
  // be started.
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kova-redis");
    run();
  });
}

void SharedAbuse::Stop() {
  {
    // Set under the mutex so that run cannot miss the wake-up between testing stop_ and going to
    // sleep. The join comes after the unlock because run needs the same mutex to finish.
    std::lock_guard lock(runMu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SharedAbuse::run() {
  std::unique_lock lock(runMu_);
  while (!stop_) {
    // The mutex is free during the exchange, so a slow Redis does not block others who need it.
    lock.unlock();
    Exchange();
    lock.lock();
    wake_.wait_for(lock, options_.interval, [this] { return stop_; });
  }
  lock.unlock();
  // Sends what was queued since the last round before the thread ends.
  Exchange();
}

void SharedAbuse::BanStarted(const IPAddress& key, int v6PrefixBits, int64_t forNs, uint32_t refusals,
                             RefusalKind reason) {
  std::lock_guard lock(bansMu_);
  if (bans_.size() >= options_.maxQueuedBans) bans_.pop_front();
  // The end is kept as a point in time, so the wait in the queue is taken off the ban when it is
  // published. A full queue gives up its oldest entry.
  bans_.push_back(QueuedBan{key, v6PrefixBits, steadyNs() + forNs, refusals, reason});
}

void SharedAbuse::Served(const IPAddress& key, int v6PrefixBits, uint32_t slot, std::string_view prefix,
                         const Rate& rate) {
  const Key k{key, slot};
  Shard& shard = shards_[KeyHash{}(k) % kShards];
  std::lock_guard lock(shard.mu);
  auto it = shard.pending.find(k);
  if (it == shard.pending.end()) {
    // The limit holds back new keys only; a key already pending goes on counting. Shards check the
    // shared count under different locks, so it may be passed slightly.
    if (pendingCount_.load(std::memory_order_relaxed) >= options_.maxPending) {
      counts_.notesDropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    pendingCount_.fetch_add(1, std::memory_order_relaxed);
    it = shard.pending.emplace(k, Pending{0, rate, v6PrefixBits, std::string(prefix)}).first;
  }
  ++it->second.n;
}

// Logs changes only: the first success, the loss of Redis and its return, not every failed round
// in between.
void SharedAbuse::noteState(bool up, const std::string& why) {
  up_.store(up, std::memory_order_relaxed);
  const std::string url = redis_.url().Text();
  if (up) {
    if (reportedDown_) {
      DefaultLog().Printf("-- Redis {} reachable again; bans and limits are shared", url);
    } else if (!everAnswered_) {
      DefaultLog().Printf("-- Redis {}: bans and limits are shared", url);
    }
    everAnswered_ = true;
    reportedDown_ = false;
  } else if (!reportedDown_) {
    DefaultLog().Printf("ERR: Redis {} unreachable ({}); bans and limits are local", url, why);
    reportedDown_ = true;
  }
}

bool SharedAbuse::Exchange() {
  // One exchange at a time: windows_, lastStreamId_ and the state flags are used below without a
  // lock of their own.
  std::lock_guard exchangeLock(exchangeMu_);
  std::vector<std::pair<Key, Pending>> served;
  for (auto& shard : shards_) {
    std::unordered_map<Key, Pending, KeyHash> taken;
    {
      std::lock_guard lock(shard.mu);
      // Swapping keeps the shard locked only briefly, so Served hardly waits.
      taken.swap(shard.pending);
    }
    pendingCount_.fetch_sub(taken.size(), std::memory_order_relaxed);
    for (auto& kv : taken) served.emplace_back(kv.first, std::move(kv.second));
  }
  std::deque<QueuedBan> bans;
  {
    std::lock_guard lock(bansMu_);
    bans.swap(bans_);
  }
  const int64_t now = steadyNs();
  const auto failed = [&](const Error& e) {
    // Bans wait for Redis to come back; counts are of a moment gone.
    std::lock_guard lock(bansMu_);
    // Bans queued in the meantime stay ahead, and the queue limit still holds.
    for (auto& b : bans)
      if (b.untilNs > now && bans_.size() < options_.maxQueuedBans) bans_.push_back(b);
    noteState(false, e.text());
    return false;
  };

  // Redis's clock, not the local one, numbers the windows and ages the stream entries, so
  // instances agree even if their own clocks differ.
  auto clock = redis_.Command({"TIME"});
  if (!clock) return failed(clock.error());
  const auto redisMs = timeMs(*clock);
  if (!redisMs) return failed(Error("TIME: unexpected reply"));
  const int64_t window = *redisMs / kWindowMs;

  std::vector<std::vector<std::string>> cmds;
  size_t published = 0;
  for (const auto& b : bans) {
    // A ban with less than 1 ms left rounds to 0 and is skipped; Redis refuses an expiry of 0.
    const int64_t restMs = (b.untilNs - now) / 1'000'000;
    if (restMs <= 0) continue;
    const std::string text = ClientKeyText(b.key, b.bits);
    const std::string rest = std::to_string(restMs);
    const std::string reason = std::to_string(static_cast<int>(b.reason));
    // The key holds the ban until it expires; the stream entry is what other instances read below.
    // The stream is trimmed to about 10000 entries.
    cmds.push_back({"SET", "kova:ban:" + text, std::to_string(b.refusals) + " " + reason, "PX", rest});
    cmds.push_back({"XADD", kBanStream, "MAXLEN", "~", "10000", "*", "k", text, "ms", rest, "n",
                    std::to_string(b.refusals), "r", reason, "from", instance_});
    ++published;
  }
  // Each served key adds exactly two commands, so its INCRBY reply is at firstCounter + 2 * i:
  // after 3 bans (6 commands), key 2 has reply 10.
  const size_t firstCounter = cmds.size();
  for (const auto& [key, p] : served) {
    const std::string name = fmt::format("kova:req:{}:{}:{}", window, p.prefix, ClientKeyText(key.client, p.bits));
    cmds.push_back({"INCRBY", name, std::to_string(p.n)});
    cmds.push_back({"PEXPIRE", name, std::to_string(3 * kWindowMs)});
  }
  const size_t streamRead = cmds.size();
  // Asks for entries after the last one seen, at most 1000 a round; the rest come in later rounds.
  cmds.push_back({"XREAD", "COUNT", "1000", "STREAMS", kBanStream, lastStreamId_});
  auto replies = redis_.Pipeline(cmds);
  if (!replies) return failed(replies.error());
  counts_.bansPublished.fetch_add(published, std::memory_order_relaxed);

  for (size_t i = 0; i < served.size(); ++i) {
    const RedisReply& r = (*replies)[firstCounter + 2 * i];
    if (r.type != RedisReply::Type::Integer) continue;
    const auto& [key, p] = served[i];
    counts_.requestsShared.fetch_add(p.n, std::memory_order_relaxed);
    Window& w = windows_[key];
    if (w.index != window) w = Window{window, 0, 0, p.rate};
    w.own += p.n;
    const uint64_t total = static_cast<uint64_t>(std::max<long long>(0, r.integer));
    // The counter's total includes this instance's share. With own at 30 and a total of 100,
    // others served 70; if 50 were drained earlier in this window, only 20 are drained now.
    const uint64_t others = total > w.own ? total - w.own : 0;
    if (others > w.others) {
      const uint64_t delta = others - w.others;
      w.others = others;
      admission_.Drain(key.client, key.slot, p.rate, static_cast<uint32_t>(std::min<uint64_t>(delta, UINT32_MAX)));
      counts_.requestsDrained.fetch_add(delta, std::memory_order_relaxed);
    }
  }
  std::erase_if(windows_, [&](const auto& kv) { return kv.second.index < window; });

  // XREAD: nil, or [[stream, [[id, [field, value, ...]], ...]]].
  const RedisReply& read = (*replies)[streamRead];
  if (read.type == RedisReply::Type::Array && !read.elements.empty() && read.elements[0].elements.size() == 2) {
    for (const RedisReply& entry : read.elements[0].elements[1].elements) {
      if (entry.elements.size() != 2) continue;
      const std::string& id = entry.elements[0].str;
      // Moved on before the checks, so a skipped entry is not read again.
      lastStreamId_ = id;
      std::string_view k, from;
      int64_t ms = 0, refusals = 0, reason = 0;
      const auto& f = entry.elements[1].elements;
      for (size_t j = 0; j + 1 < f.size(); j += 2) {
        const std::string& name = f[j].str;
        const std::string& value = f[j + 1].str;
        if (name == "k") k = value;
        if (name == "from") from = value;
        if (name == "ms") parseI64(value, ms);
        if (name == "n") parseI64(value, refusals);
        if (name == "r") parseI64(value, reason);
      }
      if (from == instance_) continue;
      int64_t idMs = 0;
      if (!parseI64(std::string_view(id).substr(0, id.find('-')), idMs)) continue;
      // A stream id starts with the time of its adding in ms. A 60000 ms ban added 5000 ms ago has
      // 55000 left; an entry newer than the TIME reply counts as age 0, so no ban grows longer.
      const int64_t restMs = ms - std::max<int64_t>(0, *redisMs - idMs);
      const auto cidr = ParseCIDR(k);
      // The reason is held to the range of RefusalKind before it is cast below.
      if (!cidr || restMs <= 0 || reason < 0 || reason > static_cast<int64_t>(RefusalKind::BadRequest)) continue;
      const int bits = IsIPv4(cidr->base) ? 64 : cidr->bits;
      if (admission_.ImposeBan(cidr->base, bits, restMs * 1'000'000,
                               static_cast<uint32_t>(std::clamp<int64_t>(refusals, 0, UINT32_MAX)),
                               static_cast<RefusalKind>(reason)))
        counts_.bansReceived.fetch_add(1, std::memory_order_relaxed);
    }
  }
  noteState(true, {});
  return true;
}

// Release here pairs with the acquire in the renderer, which then sees the object fully built.
void SetMetricsSharedAbuse(const SharedAbuse* share) { metricsShare.store(share, std::memory_order_release); }

void RenderSharedAbuseMetrics(std::string& out) {
  const SharedAbuse* s = metricsShare.load(std::memory_order_acquire);
  if (s == nullptr) return;
  const auto v = [](const std::atomic<uint64_t>& x) { return x.load(std::memory_order_relaxed); };
  const auto& c = s->counts();
  out += "# HELP kova_redis_up Whether the last exchange with Redis worked, by what it holds.\n";
  out += "# TYPE kova_redis_up gauge\n";
  // Doubled braces print as single ones: kova_redis_up{use="abuse"} 1.
  out += fmt::format("kova_redis_up{{use=\"abuse\"}} {}\n", s->Up() ? 1 : 0);
  out += "# HELP kova_redis_failures_total Failed connects and commands to Redis, by what it holds.\n";
  out += "# TYPE kova_redis_failures_total counter\n";
  out += fmt::format("kova_redis_failures_total{{use=\"abuse\"}} {}\n", s->redis().Failures());
  out += "# HELP kova_shared_bans_total Bans exchanged with the fleet, by direction.\n";
  out += "# TYPE kova_shared_bans_total counter\n";
  out += fmt::format("kova_shared_bans_total{{direction=\"published\"}} {}\n", v(c.bansPublished));
  out += fmt::format("kova_shared_bans_total{{direction=\"received\"}} {}\n", v(c.bansReceived));
  out +=
      "# HELP kova_shared_requests_total Requests under a rate counted with the fleet: served here and added to "
      "the fleet's counters, or served by other instances and taken from the local buckets.\n";
  out += "# TYPE kova_shared_requests_total counter\n";
  out += fmt::format("kova_shared_requests_total{{by=\"here\"}} {}\n", v(c.requestsShared));
  out += fmt::format("kova_shared_requests_total{{by=\"others\"}} {}\n", v(c.requestsDrained));
  // Requests Served could not note because maxPending was reached.
  out += fmt::format("kova_shared_requests_total{{by=\"unshared\"}} {}\n", v(c.notesDropped));
}

}  // namespace kova
