// The control loop: timers on one loop thread, tasks on named threads, and a
// stop that ends everything and joins every thread.
#include "runtime/control_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kova {
namespace {

using namespace std::chrono_literals;

std::string threadName() {
  char name[16] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Collects strings from any thread; waits for a number of them.
struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard lock(mu);
    items.push_back(std::move(s));
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return items.size() >= n; });
  }
};

TEST(ControlLoop, TimersFireInOrderOnTheirThreadsAndCancelledOnesNever) {
  ControlLoop loop(2, 1);
  Record r;
  loop.After(60ms, [&] { r.add("late " + threadName()); });
  loop.After(
      0ms, [&] { r.add("now " + threadName()); }, true);
  loop.After(
      -5s, [&] { r.add("past " + threadName()); }, true);  // at once
  const uint64_t cancelled = loop.After(30ms, [&] { r.add("cancelled"); });
  EXPECT_TRUE(loop.Cancel(cancelled));
  EXPECT_FALSE(loop.Cancel(cancelled));
  ASSERT_TRUE(r.waitFor(3));
  std::this_thread::sleep_for(50ms);  // a cancelled timer would have fired by now
  std::lock_guard lock(r.mu);
  ASSERT_EQ(r.items.size(), 3u);
  // By due time; inline timers run on the loop thread, the others as tasks.
  EXPECT_EQ(r.items[0], "past kova-ctl");
  EXPECT_EQ(r.items[1], "now kova-ctl");
  EXPECT_EQ(r.items[2].substr(0, 15), "late kova-acme-");
}

TEST(ControlLoop, BlockingTasksRunBesideTheTimersAndTheStoreThreads) {
  ControlLoop loop(2, 1);
  Record r;
  std::atomic<bool> release{false};
  // Both task threads block; timers and the store still go on.
  for (int i = 0; i < 2; i++)
    loop.Post([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      r.add("task");
    });
  loop.After(
      10ms, [&] { r.add("timer"); }, true);
  loop.PostStore([&] { r.add("store " + threadName()); });
  ASSERT_TRUE(r.waitFor(2));
  {
    std::lock_guard lock(r.mu);
    std::sort(r.items.begin(), r.items.end());
    EXPECT_EQ(r.items, (std::vector<std::string>{"store kova-store-1", "timer"}));
  }
  release = true;
  ASSERT_TRUE(r.waitFor(4));
}

TEST(ControlLoop, StopRunsItsHooksDropsQueuedWorkAndJoinsEveryThread) {
  ControlLoop loop(2, 2);
  EXPECT_EQ(loop.threadCount(), 5u);
  std::atomic<bool> cancelled{false};
  std::atomic<int> ran{0};
  // A running task that waits until the hook tells it to give up.
  loop.Post([&] {
    while (!cancelled) std::this_thread::sleep_for(1ms);
    ran++;
  });
  loop.AddStopHook([&] { cancelled = true; });
  loop.After(1h, [&] { ran += 100; });
  std::this_thread::sleep_for(20ms);
  loop.Stop();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(loop.threadCount(), 0u);
  EXPECT_FALSE(loop.Post([&] { ran += 1000; }));
  EXPECT_FALSE(loop.PostStore([&] { ran += 1000; }));
  EXPECT_EQ(loop.After(0ms, [&] { ran += 1000; }), 0u);
  loop.Stop();  // twice is harmless
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kova
