#include "util/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace kova
