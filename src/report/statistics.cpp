/*
 * Keeps running totals of requests, URLs and attacks and formats them as text. Request counters
 * are atomics updated without mu_, which guards the attack list; the URL table has its own mutex.
 * CountRequest records only the total and the longest URL, while AddURL also counts hits per URL.
 * TakeReport hands out a period's figures and starts the next one.
 */
#include "report/statistics.h"

#include <fmt/format.h>
#include <unistd.h>

#include "util/colors.h"

namespace kova {

uint64_t Statistics::IncTotalRequests() { return totalRequests_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint64_t Statistics::GetTotalRequests() const { return totalRequests_.load(std::memory_order_relaxed); }

namespace {

// A failed exchange reloads `seen`, so the loop ends once this length is stored or another thread
// has stored one at least as large. A spurious failure only costs another round.
void raiseTo(std::atomic<uint64_t>& max, uint64_t len) {
  uint64_t seen = max.load(std::memory_order_relaxed);
  while (len > seen && !max.compare_exchange_weak(seen, len, std::memory_order_relaxed)) {
  }
}

}  // namespace

void Statistics::CountRequest(const Request& r) {
  IncTotalRequests();
  // Path, "?" and the query, as URLString() would give, without building it.
  raiseTo(maxURLLength_, r.Path.size() + (r.RawQuery.empty() ? 0 : r.RawQuery.size() + 1));
}

void Statistics::AddURL(const Request& r) {
  IncTotalRequests();
  std::string url = r.URLString();
  // Has to come before the move below, which gives the string away.
  raiseTo(maxURLLength_, url.size());
  std::lock_guard lock(urlsMu_);
  auto& counter = urls_[std::move(url)];
  if (!counter) counter = std::make_unique<std::atomic<uint64_t>>(0);
  counter->fetch_add(1, std::memory_order_relaxed);
}

uint64_t Statistics::URLHits(const std::string& url) {
  std::lock_guard lock(urlsMu_);
  auto it = urls_.find(url);
  return it == urls_.end() ? 0 : it->second->load();
}

void Statistics::Print() {
  std::string out = color::HiCyan(fmt::format("-- Total requests: {}", GetTotalRequests())) + "\n";
  out += color::HiCyan(fmt::format("-- Max URL length: {}", MaxURLLength())) + "\n";
  {
    std::lock_guard lock(urlsMu_);
    for (const auto& [url, count] : urls_)
      out += color::Cyan(fmt::format("{:>4} hits -- Length={:<4} -- {}", count->load(), url.size(), url)) + "\n";
  }
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

// The URL table and the maximum length are left as they are.
void Statistics::Reset() {
  std::unique_lock lock(mu_);
  totalRequests_.store(0);
  attacks_.Clear();
}

// The caller must hold mu_; a shared lock is enough.
std::string Statistics::stringLocked() const {
  return fmt::format("Total requests: {} \nTotal attacks: {} \n\n", GetTotalRequests(), attacks_.size()) +
         attacks_.String();
}

std::string Statistics::String() {
  std::shared_lock lock(mu_);
  return stringLocked();
}

void Statistics::AddAttack(AttackPtr a) {
  std::unique_lock lock(mu_);
  attacks_.Add(a);
}

size_t Statistics::AttackCount() {
  std::shared_lock lock(mu_);
  return attacks_.size();
}

std::optional<std::string> Statistics::TakeReport() {
  // The period's counts change hands under the lock; the block is rendered
  // after it, so that reporting loops never wait for the rendering.
  AttackList period;
  uint64_t total = 0;
  {
    std::unique_lock lock(mu_);
    // Without attacks nothing is reset, so the requests counted so far carry over into the next
    // report that has some.
    if (attacks_.empty()) return std::nullopt;
    std::swap(period, attacks_);
    // Reading and zeroing in one step loses no request: a concurrent increment falls either in
    // this period or in the next.
    total = totalRequests_.exchange(0);
  }
  return fmt::format("Total requests: {} \nTotal attacks: {} \n\n", total, period.size()) + period.String();
}

Statistics& DefaultStats() {
  static Statistics stats;
  return stats;
}

}  // namespace kova
