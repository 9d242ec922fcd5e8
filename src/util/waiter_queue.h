// Waiters for a shared resource (a memory allowance, a pool's queue) that
// are woken when some of it is given back, instead of polling for it. The
// queue knows nothing of how a waiter sleeps: each registers a wake call.
//
// A waiter reads generation() before it tries the resource, and registers
// with that generation after the try failed: a release in between has moved
// the generation on, Add refuses, and the waiter tries again at once, so no
// wake is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace kova {

class WaiterQueue {
 public:
  using Wake = std::function<void()>;

  uint64_t generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }
  // Registers wake for the next NotifyAll and sets id; false (nothing
  // registered) when a NotifyAll came since gen.
  bool Add(uint64_t gen, uint64_t& id, Wake wake) {
    std::lock_guard lock(mu_);
    if (gen != generation_) return false;
    id = ++lastId_;
    waiters_.emplace_back(id, std::move(wake));
    return true;
  }
  // Drops a waiter that stopped waiting (its deadline passed) unwoken.
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->first == id) {
        waiters_.erase(it);
        return;
      }
    }
  }
  // Wakes every waiter; each tries again, and waits again if it lost.
  void NotifyAll() {
    std::vector<std::pair<uint64_t, Wake>> woken;
    {
      std::lock_guard lock(mu_);
      ++generation_;
      if (waiters_.empty()) return;
      woken.swap(waiters_);
    }
    for (auto& [id, wake] : woken) wake();
  }
  size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 private:
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  uint64_t lastId_ = 0;
  std::vector<std::pair<uint64_t, Wake>> waiters_;
};

}  // namespace kova
