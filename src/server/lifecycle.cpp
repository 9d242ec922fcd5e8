#include "server/lifecycle.h"

#include <atomic>
#include <thread>

#include "report/metrics.h"

namespace kova {
namespace {

std::atomic<bool> draining{false};

}  // namespace

void BeginDrain() { draining.store(true, std::memory_order_relaxed); }

bool Draining() { return draining.load(std::memory_order_relaxed); }

bool WaitForRequests(std::chrono::steady_clock::duration timeout) {
  // Polled: the request path only moves an atomic and never signals anyone.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (metrics::Default().requestsInFlight.Value() <= 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kova
