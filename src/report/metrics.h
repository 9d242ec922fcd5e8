// The counters behind the Prometheus text endpoint. Request tasks only touch
// atomics: tables whose label values are known at start are built before the
// front servers serve and never change shape; the blocked-request table,
// whose labels come from the checks, claims its slots with compare-and-swap.
// Rendering is the scraper's work and may take its time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kova::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t n) { v_.store(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Cumulative buckets in seconds, as Prometheus histograms have them.
class Histogram {
 public:
  static constexpr std::array<double, 11> kBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  void Observe(std::chrono::nanoseconds d);
  // "<name>_bucket{le=...}", "<name>_sum" and "<name>_count" lines. The count
  // is the sum of the buckets read, so +Inf and _count always agree.
  void Render(std::string& out, std::string_view name) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // last: above every bound
  std::atomic<uint64_t> sumNanos_{0};
};

// Counters by a pair of label values that the checks choose (check word and
// catalogue). A fixed number of slots, claimed lock-free on first use; pairs
// beyond the capacity count under ("other", "other").
class PairCounters {
 public:
  static constexpr size_t kCapacity = 256;

  void Inc(std::string_view a, std::string_view b);
  // f(a, b, count) for every pair seen, overflow last.
  void ForEach(const std::function<void(std::string_view, std::string_view, uint64_t)>& f) const;

 private:
  struct Slot {
    std::atomic<uint64_t> hash{0};   // 0: free
    std::atomic<bool> ready{false};  // a and b written
    std::string a, b;
    std::atomic<uint64_t> count{0};
  };
  std::array<Slot, kCapacity> slots_;
  Counter overflow_;
};

// Responses by front server, routed domain and status class. The shape
// follows the route table (at start and after each reload); a Host that is
// not routed on that front server counts as domain "other", so clients
// cannot grow the table.
class RequestCounters {
 public:
  RequestCounters() = default;
  RequestCounters(const RequestCounters&) = delete;
  RequestCounters& operator=(const RequestCounters&) = delete;

  // frontAddr -> the domains routed there. Safe while requests are counted:
  // a count from then on finds the new domains; a domain routed before keeps
  // its counts, also when it is dropped and routed again.
  void SetRoutes(const std::map<std::string, std::vector<std::string>>& domainsByFront);
  // hostHeader as the client sent it (case and port are ignored).
  void Count(std::string_view frontAddr, std::string_view hostHeader, unsigned status);
  void Render(std::string& out) const;

 private:
  using Classes = std::array<Counter, 5>;  // 1xx .. 5xx
  struct Front {
    std::unordered_map<std::string, Classes*> domains;
    Classes* other = nullptr;
  };
  // An index is immutable once published. Every one stays allocated (a
  // request may still hold an older one; reloads are few), so the request
  // path is one acquire load and the lookups, with no reference counting.
  using Index = std::map<std::string, Front, std::less<>>;
  std::atomic<const Index*> index_{nullptr};

  std::mutex mu_;  // SetRoutes, one at a time
  // The counters, by front and domain ("" for other); they only grow.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Classes>> slots_;
  std::vector<std::unique_ptr<const Index>> indexes_;
};

struct Registry {
  RequestCounters requests;
  PairCounters blocked;  // check (vector), catalogue (scope)
  Counter backendErrors;
  Histogram backendLatency;
  Gauge openConnections;
  Gauge requestsInFlight;
  Counter reloadsOk;
  Counter reloadsFailed;
  Gauge lastReloadUnix;  // seconds; the start counts as the first good load

  // Lines added by the layers that own the data (backend pools, certificate
  // expiry); run at every scrape, never on the request path.
  void AddCollector(std::function<void(std::string&)> collect);
  // The whole exposition, text format 0.0.4.
  std::string Render() const;

 private:
  mutable std::mutex collectorsMu_;
  std::vector<std::function<void(std::string&)>> collectors_;
};

Registry& Default();

// One backend exchange: the time to its response header when it answered,
// an error otherwise.
inline void ObserveBackend(std::chrono::steady_clock::duration took, bool answered) {
  if (answered) {
    Default().backendLatency.Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  } else {
    Default().backendErrors.Inc();
  }
}

// A label value with backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view v);

// Counts a client connection as open for its lifetime.
class ConnectionGuard {
 public:
  ConnectionGuard() { Default().openConnections.Add(1); }
  ~ConnectionGuard() { Default().openConnections.Add(-1); }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
};

// Counts a request from its header to its answer; a graceful stop waits for
// this gauge to reach zero.
class RequestGuard {
 public:
  RequestGuard() { Default().requestsInFlight.Add(1); }
  ~RequestGuard() { Default().requestsInFlight.Add(-1); }
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;
};

}  // namespace kova::metrics
