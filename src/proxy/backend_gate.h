// A bound on the connections open to one backend address, for the whole
// process: a connection holds a slot from its connect to its close, idle
// ones in the pool included. A request that finds every slot taken waits in
// line (resumed when a slot is given back, no polling) until its deadline,
// then goes without; the caller answers 503. That a backend's connections
// are all taken is logged once when requests start to go without and once
// when a slot is free again.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kova {

class BackendGate;

// One open connection's share of its gate; given back when the slot ends.
class BackendSlot {
 public:
  BackendSlot() = default;
  BackendSlot(BackendSlot&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
  BackendSlot& operator=(BackendSlot&& o) noexcept {
    if (this != &o) {
      Release();
      gate_ = std::exchange(o.gate_, nullptr);
    }
    return *this;
  }
  BackendSlot(const BackendSlot&) = delete;
  BackendSlot& operator=(const BackendSlot&) = delete;
  ~BackendSlot() { Release(); }

  void Release();
  BackendGate* gate() const { return gate_; }
  explicit operator bool() const { return gate_ != nullptr; }

 private:
  friend class BackendGate;
  explicit BackendSlot(BackendGate* g) : gate_(g) {}
  BackendGate* gate_ = nullptr;
};

inline constexpr size_t kDefaultBackendConnections = 256;
// How long a request waits in line for a backend connection at most.
inline constexpr std::chrono::seconds kBackendAdmitWait{2};

class BackendGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BackendGate(std::string addr) : addr_(std::move(addr)) {}
  BackendGate(const BackendGate&) = delete;
  BackendGate& operator=(const BackendGate&) = delete;

  // The gate of a backend address; it lives as long as the process.
  static BackendGate& For(const std::string& addr);

  // A slot at once while fewer than cap are open; otherwise the first one
  // given back before until, or an empty slot. Once in line, makeRoom is
  // called (to close an idle connection, whose slot then comes to the line).
  boost::asio::awaitable<BackendSlot> Take(size_t cap, Clock::time_point until,
                                           const std::function<void()>& makeRoom = {});

  // Requests are in line: a connection given back goes to them, not to the
  // idle pool.
  bool HasWaiters() const { return waiting_.load(std::memory_order_relaxed) > 0; }
  // A connection is free for the next request (back in the idle pool): the
  // end of a time of refusals is logged.
  void Freed() {
    if (refusing_.load(std::memory_order_relaxed)) noteFree();
  }
  size_t Open() const;
  const std::string& addr() const { return addr_; }

 private:
  friend class BackendSlot;
  struct Waiter;
  void give();
  void noteFree();

  const std::string addr_;
  mutable std::mutex mu_;
  size_t open_ = 0;
  size_t cap_ = kDefaultBackendConnections;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::atomic<size_t> waiting_{0};
  std::atomic<bool> refusing_{false};  // requests went without since a connection was last free
};

}  // namespace kova
