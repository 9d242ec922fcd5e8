/*
 * Counts requests, blocks, latencies and reloads in atomics and renders them as Prometheus text
 * when asked. Request tasks go through Count, Inc and Observe, while a scrape goes through
 * Registry::Render, which writes the built-in families first and then lets the collectors append
 * theirs. SetRoutes has to publish an index before Count records anything. Values are read one by
 * one with relaxed loads, so a scrape under load is not a snapshot of a single instant.
 */
#include "report/metrics.h"

#include <fmt/format.h>

#include <thread>

namespace kova::metrics {
namespace {

// FNV-1a over both values with a separator no label value holds; never 0.
uint64_t pairHash(std::string_view a, std::string_view b) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(a);
  // Keeps the boundary between the values in the hash: without it ("ab", "c") and ("a", "bc")
  // would mix the same bytes.
  h ^= 0xff;
  h *= 1099511628211ull;
  mix(b);
  // Setting the lowest bit rules out 0, which marks a free slot. Hashes that differ in that bit
  // alone become equal, which Inc tolerates because it compares the names as well.
  return h | 1;
}

// The key form shared by SetRoutes and Count. A colon starts a port only if it is the sole one:
// "Shop.test:8080" gives "shop.test", "[::1]:443" gives "::1", and a bare "::1" stays whole.
std::string normalHost(std::string_view host) {
  if (host.starts_with('[')) {
    // "[v6]" or "[v6]:port": the address without brackets, as routes name it.
    if (const size_t close = host.find(']'); close != std::string_view::npos) host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return out;
}

// The help text goes out unescaped, so it must hold no line feed or backslash.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

std::string LabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Bounds are inclusive: 5 ms lands in bucket 0, 30 ms passes three bounds and lands in bucket 3
// (0.05), and 12 s passes all eleven and lands in the extra last one.
void Histogram::Observe(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  // Only the one matching bucket is raised; Render does the accumulating.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration would wrap to a huge unsigned number, so it adds 0 to the sum, though it
  // still counts in the first bucket.
  sumNanos_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)), std::memory_order_relaxed);
}

// Turns the separate buckets into running totals: 2, 3 and 1 observations print as 2, 5 and 6.
void Histogram::Render(std::string& out, std::string_view name) const {
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    out += fmt::format("{}_bucket{{le=\"{}\"}} {}\n", name, kBounds[i], cumulative);
  }
  cumulative += buckets_.back().load(std::memory_order_relaxed);
  out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", name, cumulative);
  // The sum is an atomic of its own, so during concurrent Observe calls it may run slightly ahead
  // of or behind the count.
  out += fmt::format("{}_sum {}\n", name, static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9);
  out += fmt::format("{}_count {}\n", name, cumulative);
}

// Linear probing from the hash, wrapping at the end of the table. Slots are never freed, so a pair
// that has a slot is met before the first free one on its path.
void PairCounters::Inc(std::string_view a, std::string_view b) {
  const uint64_t h = pairHash(a, b);
  for (size_t n = 0; n < kCapacity; ++n) {
    Slot& s = slots_[(h + n) % kCapacity];
    uint64_t seen = s.hash.load(std::memory_order_acquire);
    if (seen == 0) {
      // The strong form matters: a spurious failure would leave `seen` at 0, and the probe would
      // skip a slot that is still free.
      if (s.hash.compare_exchange_strong(seen, h, std::memory_order_acq_rel)) {
        s.a = std::string(a);
        s.b = std::string(b);
        // Must follow both name writes: the release store makes them visible to whoever reads
        // ready with acquire. The names do not change afterwards.
        s.ready.store(true, std::memory_order_release);
        s.count.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // Another task claimed it first; `seen` now holds its hash.
    }
    if (seen != h) continue;
    // The claimer writes the names right after its swap: a short wait.
    while (!s.ready.load(std::memory_order_acquire)) std::this_thread::yield();
    // An equal hash with other names is a collision, and the probe moves on to the next slot.
    if (s.a == a && s.b == b) {
      s.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  overflow_.Inc();
}

// A slot claimed but not yet ready is left for the next call. A pair may briefly show 0, since
// ready is set before its first count is added.
void PairCounters::ForEach(const std::function<void(std::string_view, std::string_view, uint64_t)>& f) const {
  for (const Slot& s : slots_)
    if (s.ready.load(std::memory_order_acquire)) f(s.a, s.b, s.count.load(std::memory_order_relaxed));
  if (const uint64_t n = overflow_.Value()) f("other", "other", n);
}

void RequestCounters::SetRoutes(const std::map<std::string, std::vector<std::string>>& domainsByFront) {
  std::lock_guard lock(mu_);
  auto slot = [this](const std::string& front, const std::string& domain) {
    // An existing entry is reused, which is how counts survive a reload. The Classes sit behind
    // unique_ptr, so the pointers handed to an index stay valid as the map grows.
    auto& classes = slots_[{front, domain}];
    if (!classes) classes = std::make_unique<Classes>();
    return classes.get();
  };
  auto next = std::make_unique<Index>();
  for (const auto& [front, domains] : domainsByFront) {
    Front& f = (*next)[front];
    f.other = slot(front, "");
    for (const auto& d : domains) {
      // Normalised as Count does it, or lookups would miss. Empty names are skipped because "" is
      // the key of the front's other counters.
      const std::string name = normalHost(d);
      if (!name.empty()) f.domains.emplace(name, slot(front, name));
    }
  }
  // The index is complete before this release store, which pairs with the acquire loads in Count
  // and Render. Moving the unique_ptr afterwards does not move the index itself.
  index_.store(next.get(), std::memory_order_release);
  indexes_.push_back(std::move(next));
}

void RequestCounters::Count(std::string_view frontAddr, std::string_view hostHeader, unsigned status) {
  const Index* index = index_.load(std::memory_order_acquire);
  if (index == nullptr) return;
  const auto front = index->find(frontAddr);
  if (front == index->end()) return;
  // 404 gives index 3, the 4xx class. A status outside 100 to 599, such as 0, counts as 5xx and
  // keeps the index in range.
  const size_t cls = status >= 100 && status < 600 ? status / 100 - 1 : 4;
  const auto domain = front->second.domains.find(normalHost(hostHeader));
  Classes& classes = domain == front->second.domains.end() ? *front->second.other : *domain->second;
  classes[cls].Inc();
}

// Shows only the routes of the current index: a dropped domain disappears from the output while
// its counters stay in slots_.
void RequestCounters::Render(std::string& out) const {
  header(out, "kova_requests_total", "counter", "Answered requests by front server, routed domain and status class.");
  auto lines = [&out](const std::string& front, const std::string& domain, const Classes& classes) {
    for (size_t i = 0; i < classes.size(); ++i)
      out += fmt::format("kova_requests_total{{front=\"{}\",domain=\"{}\",code=\"{}xx\"}} {}\n", LabelValue(front),
                         LabelValue(domain), i + 1, classes[i].Value());
  };
  const Index* index = index_.load(std::memory_order_acquire);
  if (index == nullptr) return;
  for (const auto& [front, f] : *index) {
    // The domains come from an unordered map; sorting them keeps the line order steady from scrape
    // to scrape.
    std::map<std::string, const Classes*> sorted;
    for (const auto& [domain, classes] : f.domains) sorted[domain] = classes;
    for (const auto& [domain, classes] : sorted) lines(front, domain, *classes);
    lines(front, "other", *f.other);
  }
}

void Registry::AddCollector(std::function<void(std::string&)> collect) {
  std::lock_guard lock(collectorsMu_);
  collectors_.push_back(std::move(collect));
}

std::string Registry::Render() const {
  std::string out;
  requests.Render(out);

  header(out, "kova_blocked_requests_total", "counter", "Blocked requests by check and catalogue.");
  blocked.ForEach([&out](std::string_view check, std::string_view catalogue, uint64_t n) {
    out += fmt::format("kova_blocked_requests_total{{check=\"{}\",catalogue=\"{}\"}} {}\n", LabelValue(check),
                       LabelValue(catalogue), n);
  });

  header(out, "kova_backend_errors_total", "counter", "Requests whose backend could not be reached or did not answer.");
  out += fmt::format("kova_backend_errors_total {}\n", backendErrors.Value());
  header(out, "kova_backend_response_seconds", "histogram",
         "Time from sending a request to a backend to its response header.");
  backendLatency.Render(out, "kova_backend_response_seconds");

  header(out, "kova_open_connections", "gauge", "Open client connections.");
  out += fmt::format("kova_open_connections {}\n", openConnections.Value());
  header(out, "kova_requests_in_flight", "gauge", "Requests read and not yet answered.");
  out += fmt::format("kova_requests_in_flight {}\n", requestsInFlight.Value());

  header(out, "kova_config_reloads_total", "counter", "Configuration reloads by result.");
  out += fmt::format("kova_config_reloads_total{{result=\"ok\"}} {}\n", reloadsOk.Value());
  out += fmt::format("kova_config_reloads_total{{result=\"failed\"}} {}\n", reloadsFailed.Value());
  header(out, "kova_config_last_reload_success_timestamp_seconds", "gauge",
         "When the configuration in force was loaded (Unix time).");
  out += fmt::format("kova_config_last_reload_success_timestamp_seconds {}\n", lastReloadUnix.Value());

  // Held while the collectors run, so a collector must not call AddCollector or Render on this
  // registry: the mutex is not recursive.
  std::lock_guard lock(collectorsMu_);
  for (const auto& collect : collectors_) collect(out);
  return out;
}

Registry& Default() {
  static Registry r;
  return r;
}

}  // namespace kova::metrics
