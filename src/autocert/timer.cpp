/*
 * Keeps one-shot timers in two maps under one mutex: byTime_, ordered by due time, and byID_,
 * which leads from an ID to its key there. Add and Stop change both maps together, while a single
 * detached thread in loop() sleeps until the earliest entry is due, removes it and then runs it.
 * Removal comes first, so when Stop returns false the function may still be running.
 */
#include "autocert/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kova::autocert {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Pending {
  std::function<void()> fn;
  bool runInline;
};

class Scheduler {
 public:
  static Scheduler& Get() {
    // Never destroyed: timers may fire while static objects are torn down.
    static Scheduler* s = new Scheduler();
    return *s;
  }

  TimerID Add(std::chrono::nanoseconds d, std::function<void()> fn, bool runInline) {
    auto when = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
    std::lock_guard lock(mu_);
    TimerID id = nextID_++;
    // The ID in the key keeps timers with the same due time apart; they fire in the order they
    // were added.
    byTime_.emplace(std::make_pair(when, id), Pending{std::move(fn), runInline});
    byID_[id] = when;
    cv_.notify_all();
    return id;
  }

  bool Stop(TimerID id) {
    std::lock_guard lock(mu_);
    auto it = byID_.find(id);
    if (it == byID_.end()) return false;
    byTime_.erase(std::make_pair(it->second, id));
    byID_.erase(it);
    return true;
  }

 private:
  Scheduler() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = byTime_.begin();
      // A copy: the node may be erased by StopTimer while we wait.
      SteadyClock::time_point when = first->first.first;
      if (SteadyClock::now() < when) {
        // Add notifies cv_, so a new, earlier timer cuts this wait short; after any wake-up the
        // first entry is looked up again.
        cv_.wait_until(lock, when);
        continue;
      }
      Pending p = std::move(first->second);
      byID_.erase(first->first.second);
      byTime_.erase(first);
      // Dropping the lock lets fn call AfterFunc or StopTimer itself; an inline one would deadlock
      // on mu_ otherwise.
      lock.unlock();
      if (p.runInline) {
        p.fn();
      } else {
        std::thread(std::move(p.fn)).detach();
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyClock::time_point, TimerID>, Pending> byTime_;
  std::map<TimerID, SteadyClock::time_point> byID_;
  TimerID nextID_ = 1;
};

}  // namespace

TimerID AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn, bool runInline) {
  return Scheduler::Get().Add(d, std::move(fn), runInline);
}

bool StopTimer(TimerID id) { return Scheduler::Get().Stop(id); }

}  // namespace kova::autocert
