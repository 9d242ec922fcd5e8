// A process-wide allowance of bytes shared by many requests: a holder asks
// for what it is about to allocate, waits a bounded time when the allowance
// is spent, and gives it back when its lease ends. It bounds the total of a
// kind of buffer (request bodies, image decodes) where per-request limits
// alone would let a burst of requests take the machine's memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "util/waiter_queue.h"

namespace kova {

class MemoryBudget;

// Bytes held from a budget; returned when the lease ends. An empty lease
// (default, moved-from) holds nothing.
class MemoryLease {
 public:
  MemoryLease() = default;
  MemoryLease(MemoryLease&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr, o.bytes_ = 0; }
  MemoryLease& operator=(MemoryLease&& o) noexcept;
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;
  ~MemoryLease() { Release(); }

  void Release();
  // Takes over more's bytes; both must come from the same budget (or this
  // lease be empty).
  void Absorb(MemoryLease&& more);
  size_t bytes() const { return bytes_; }
  explicit operator bool() const { return budget_ != nullptr; }

 private:
  friend class MemoryBudget;
  MemoryLease(MemoryBudget* b, size_t n) : budget_(b), bytes_(n) {}
  MemoryBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // n bytes now, or once others give enough back within wait; an empty
  // lease when that does not happen or n alone is over the capacity.
  MemoryLease Acquire(size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Without waiting (for callers that must not block, such as event loops).
  MemoryLease TryAcquire(size_t n) { return Acquire(n, std::chrono::milliseconds(0)); }

  size_t capacity() const { return capacity_; }
  size_t inUse() const;
  // Woken whenever bytes are given back, for waiters that must not block.
  WaiterQueue& released() { return released_; }

 private:
  friend class MemoryLease;
  void give(size_t n);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t used_ = 0;
  WaiterQueue released_;
};

}  // namespace kova
