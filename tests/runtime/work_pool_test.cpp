#include "runtime/work_pool.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kova {
namespace {

// A gate the jobs wait on, so the test decides when workers are busy.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(WorkPoolTest, QueueIsBoundedAndEveryAdmittedJobRunsOnce) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    WorkPool pool(2, 3);
    auto blocker = [&] {
      gate.opened.wait();
      ++ran;
    };
    for (int i = 0; i < 2; ++i) {
      std::function<void()> job = blocker;
      ASSERT_TRUE(pool.TrySubmit(job));
    }
    while (pool.running() < 2) std::this_thread::yield();
    int admitted = 0;
    for (int i = 0; i < 8; ++i) {
      std::function<void()> job = blocker;
      if (pool.TrySubmit(job)) {
        ++admitted;
        EXPECT_FALSE(job);  // moved into the queue
      } else {
        EXPECT_TRUE(job);  // left to the caller for a retry
      }
    }
    EXPECT_EQ(admitted, 3);
    EXPECT_EQ(pool.queued(), 3u);
    gate.open.set_value();
  }  // the destructor lets queued jobs finish
  EXPECT_EQ(ran.load(), 5);
}

TEST(WorkPoolTest, AThrowingJobDoesNotStopItsWorker) {
  WorkPool pool(1, 4);
  std::function<void()> bad = [] { throw std::runtime_error("boom"); };
  ASSERT_TRUE(pool.TrySubmit(bad));
  std::promise<int> p;
  std::function<void()> good = [&] { p.set_value(7); };
  ASSERT_TRUE(pool.TrySubmit(good));
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
}

// The idle call comes once per quiet spell after work: not before any job,
// not while a worker is still busy, not again while nothing runs.
TEST(WorkPoolTest, IdleCallOncePerQuietSpellAfterWork) {
  using namespace std::chrono_literals;
  std::atomic<int> idleCalls{0};
  Gate gate;
  WorkPool pool(
      2, 4, 0, [&] { ++idleCalls; }, 50ms);
  const auto waitForCalls = [&](int n) {
    for (int i = 0; i < 400 && idleCalls.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return idleCalls.load();
  };
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(idleCalls.load(), 0) << "no work yet";

  std::function<void()> quick = [] {};
  std::function<void()> slow = [&] { gate.opened.wait(); };
  ASSERT_TRUE(pool.TrySubmit(slow));
  ASSERT_TRUE(pool.TrySubmit(quick));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(idleCalls.load(), 0) << "a worker is still busy";
  gate.open.set_value();
  EXPECT_EQ(waitForCalls(1), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(idleCalls.load(), 1) << "called again without work";

  quick = [] {};
  ASSERT_TRUE(pool.TrySubmit(quick));
  EXPECT_EQ(waitForCalls(2), 2);
}

double processCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A worker whose quiet spell is over while another still works waits for
// that one; it does not poll (this once spun a core for the whole job).
TEST(WorkPoolTest, IdleWorkerWaitsForABusyOneWithoutSpinning) {
  using namespace std::chrono_literals;
  std::atomic<int> idleCalls{0};
  Gate gate;
  WorkPool pool(
      2, 4, 0, [&] { ++idleCalls; }, 20ms);
  std::function<void()> quick = [] {};
  std::function<void()> slow = [&] { gate.opened.wait(); };
  ASSERT_TRUE(pool.TrySubmit(slow));
  ASSERT_TRUE(pool.TrySubmit(quick));
  const double before = processCPUSeconds();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(processCPUSeconds() - before, 0.25);
  EXPECT_EQ(idleCalls.load(), 0);
  gate.open.set_value();
  for (int i = 0; i < 400 && idleCalls.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(idleCalls.load(), 1);
}

}  // namespace
}  // namespace kova
