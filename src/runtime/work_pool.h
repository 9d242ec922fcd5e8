// A small bounded pool of threads for expensive work (image decoding and
// re-encoding, screening of large bodies), so that the event loops only do
// I/O and cheap checks. The queue is bounded: a job that finds it full is
// not queued, and the caller decides how long to wait for room (room())
// and what to answer.
// The threads run at a lower scheduling priority than the event loops, so
// a loop with a cheap request to serve gets a core first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/waiter_queue.h"

namespace kova {

class WorkPool {
 public:
  // threads workers; at most queueCapacity jobs waiting for one; niceness
  // added to the workers' scheduling priority (0: as the caller's). A
  // worker calls onIdle once the pool has run jobs and then been idle for
  // idleAfter, and again only after more jobs.
  WorkPool(unsigned threads, size_t queueCapacity, int niceness = 0, std::function<void()> onIdle = {},
           std::chrono::milliseconds idleAfter = std::chrono::seconds(1));
  // Lets the queued jobs finish, then joins the workers.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues job (moved from only when queued); false when the queue is full.
  bool TrySubmit(std::function<void()>& job);

  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }
  size_t queueCapacity() const { return capacity_; }
  size_t queued() const;
  size_t running() const;
  // Woken when a full queue has room again.
  WaiterQueue& room() { return room_; }

 private:
  void work(int niceness);
  // With mu_ held by lock: waits for a job or for stopping, calling onIdle_
  // when the pool goes idle after work.
  void awaitJob(std::unique_lock<std::mutex>& lock);

  const size_t capacity_;
  const std::function<void()> onIdle_;
  const std::chrono::milliseconds idleAfter_;
  bool workedSinceIdle_ = false;
  std::chrono::steady_clock::time_point lastJobEnd_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  WaiterQueue room_;
};

// The process-wide pool for expensive work: one worker per core, a queue of
// four jobs per worker, niceness 10; a second after the last job the heaps'
// free memory goes back to the system.
WorkPool& ExpensiveWork();

}  // namespace kova
