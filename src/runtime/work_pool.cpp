/*
 * Runs queued jobs on a fixed set of low-priority threads and makes one idle call after a spell of
 * work. TrySubmit fills the bounded queue, work drains it and signals room_ when a full queue gets
 * a place, and awaitJob does the waiting and the idle call. mu_ guards the queue, the counters and
 * the idle state; jobs and onIdle_ run without it.
 */
#include "runtime/work_pool.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "util/helpers.h"
#include "util/large_buffers.h"

namespace kova {

WorkPool::WorkPool(unsigned threads, size_t queueCapacity, int niceness, std::function<void()> onIdle,
                   std::chrono::milliseconds idleAfter)
    : capacity_(queueCapacity), onIdle_(std::move(onIdle)), idleAfter_(idleAfter) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this, niceness] { work(niceness); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : workers_) t.join();
}

bool WorkPool::TrySubmit(std::function<void()>& job) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

size_t WorkPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t WorkPool::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void WorkPool::work(int niceness) {
  // On Linux a thread's nice value is its own (setpriority on its thread id).
  if (niceness != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), niceness);
  pthread_setname_np(pthread_self(), "kova-work");
  for (;;) {
    std::function<void()> job;
    bool wasFull = false;
    {
      std::unique_lock lock(mu_);
      awaitJob(lock);
      // An empty queue here means stopping. Jobs still queued at that point are run first.
      if (queue_.empty()) return;
      // Read before the pop: with a capacity of 8, only the step from 8 to 7 wakes the callers
      // waiting for room.
      wasFull = queue_.size() >= capacity_;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    if (wasFull) room_.NotifyAll();
    // A job reports its own failures; one that throws must not take the
    // worker with it.
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "expensive work: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "expensive work: unknown exception\n");
    }
    // Declared after job, so it is released first and the job's captures are destroyed outside the
    // lock.
    std::lock_guard lock(mu_);
    --running_;
    workedSinceIdle_ = true;
    lastJobEnd_ = std::chrono::steady_clock::now();
  }
}

void WorkPool::awaitJob(std::unique_lock<std::mutex>& lock) {
  const auto ready = [&] { return stopping_ || !queue_.empty(); };
  while (!ready()) {
    // While another worker is busy, it makes the idle call when it is done.
    if (!onIdle_ || !workedSinceIdle_ || running_ > 0) {
      ready_.wait(lock, ready);
      return;
    }
    if (ready_.wait_until(lock, lastJobEnd_ + idleAfter_, ready)) return;
    // Checked again because, during the wait, another worker may have made the call or finished a
    // newer job.
    if (workedSinceIdle_ && std::chrono::steady_clock::now() >= lastJobEnd_ + idleAfter_) {
      // Cleared before unlocking, so no second worker makes the same call.
      workedSinceIdle_ = false;
      lock.unlock();
      onIdle_();
      lock.lock();
    }
  }
}

WorkPool& ExpensiveWork() {
  static const unsigned cores = AllowedCores();
  static WorkPool pool(cores, 4 * size_t{cores}, 10, ReturnFreeMemory);
  return pool;
}

}  // namespace kova
