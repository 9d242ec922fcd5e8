/*
 * Accounts for bytes held out of a fixed capacity. Acquire adds to used_ under mu_ and hands back
 * a lease, and Release, reached also from move assignment, returns the bytes through give, which
 * wakes blocked Acquire calls and the released_ queue.
 */
#include "util/memory_budget.h"

namespace kova {

MemoryLease& MemoryLease::operator=(MemoryLease&& o) noexcept {
  if (this != &o) {
    Release();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.budget_ = nullptr;
    o.bytes_ = 0;
  }
  return *this;
}

void MemoryLease::Release() {
  if (budget_ != nullptr) budget_->give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

void MemoryLease::Absorb(MemoryLease&& more) {
  if (!more) return;
  if (budget_ == nullptr) {
    *this = std::move(more);
    return;
  }
  if (budget_ != more.budget_) {
    more.Release();
    return;
  }
  bytes_ += more.bytes_;
  more.budget_ = nullptr;
  more.bytes_ = 0;
}

MemoryLease MemoryBudget::Acquire(size_t n, std::chrono::milliseconds wait) {
  if (n > capacity_) return {};
  std::unique_lock lock(mu_);
  // Subtracting cannot wrap, as used_ never exceeds capacity_: with 70 of 100 used, 30 fits and 31
  // waits.
  const auto fits = [&] { return capacity_ - used_ >= n; };
  if (!fits() && (wait.count() <= 0 || !freed_.wait_for(lock, wait, fits))) return {};
  used_ += n;
  return MemoryLease(this, n);
}

size_t MemoryBudget::inUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

void MemoryBudget::give(size_t n) {
  {
    std::lock_guard lock(mu_);
    used_ -= n;
  }
  freed_.notify_all();
  released_.NotifyAll();
}

}  // namespace kova
