// The event loop hands expensive work to the pool and keeps serving: the
// job runs on a worker, the coroutine resumes on its own loop, and a full
// queue turns into Busy after the admission deadline without running the job.
#include "runtime/offload.h"

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

namespace kova {
namespace {

namespace net = boost::asio;

TEST(OffloadTest, JobRunsOnAWorkerWhileTheLoopServesOthers) {
  WorkPool pool(1, 2);
  net::io_context ioc(1);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::thread::id loopThread, jobThread, resumedOn;
  Offloaded result = Offloaded::Busy;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        loopThread = std::this_thread::get_id();
        // Only the loop can open the gate: a loop blocked by the job would
        // never get there.
        net::post(ioc, [&] { gate.set_value(); });
        result = co_await RunExpensive(
            pool,
            [&] {
              jobThread = std::this_thread::get_id();
              opened.wait();
            },
            std::chrono::steady_clock::now() + std::chrono::seconds(5));
        resumedOn = std::this_thread::get_id();
      },
      net::detached);
  ioc.run();
  EXPECT_EQ(result, Offloaded::Done);
  EXPECT_NE(jobThread, loopThread);
  EXPECT_EQ(resumedOn, loopThread);
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(OffloadTest, FullQueueIsBusyAfterTheDeadlineAndTheJobNeverRuns) {
  WorkPool pool(1, 1);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::function<void()> blocker = [opened] { opened.wait(); };
  std::function<void()> blocker2 = blocker;
  ASSERT_TRUE(pool.TrySubmit(blocker));
  while (pool.running() < 1) std::this_thread::yield();
  ASSERT_TRUE(pool.TrySubmit(blocker2));  // the queue is full now

  net::io_context ioc(1);
  bool ran = false, ranAfterBusy = true;
  Offloaded first = Offloaded::Done, second = Offloaded::Busy;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        first = co_await RunExpensive(
            pool, [&] { ran = true; }, started + std::chrono::milliseconds(100));
        waited = std::chrono::steady_clock::now() - started;
        // A flood of refusals is one event in the log.
        for (int i = 0; i < 3; ++i) {
          co_await RunExpensive(
              pool, [&] { ran = true; }, std::chrono::steady_clock::now());
        }
        ranAfterBusy = ran;
        gate.set_value();
        // Room again: admitted (after retries while the queue drains).
        second = co_await RunExpensive(
            pool, [&] { ran = true; }, std::chrono::steady_clock::now() + std::chrono::seconds(10));
      },
      net::detached);
  ::testing::internal::CaptureStdout();
  ioc.run();
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(countOf(log, "NOTE: expensive work: 1 workers busy and 1 jobs queued; answering 503"), 1u) << log;
  EXPECT_EQ(countOf(log, "NOTE: expensive work: admitted again; 4 requests were answered 503"), 1u) << log;
  EXPECT_EQ(first, Offloaded::Busy);
  EXPECT_GE(waited, std::chrono::milliseconds(100));  // it waited for a place first
  EXPECT_FALSE(ranAfterBusy);
  EXPECT_EQ(second, Offloaded::Done);
  EXPECT_TRUE(ran);
}

// A wait ends when what it waits for is given back, not when a poll comes
// round or the deadline passes: each waiter here has a minute, and the test
// stops the loop long before.
TEST(OffloadTest, WaitersAreWokenWhenTheBudgetOrTheQueueFrees) {
  net::io_context ioc(1);
  MemoryBudget budget(100);
  MemoryLease held = budget.TryAcquire(100);
  ASSERT_TRUE(held);
  WorkPool pool(1, 1);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::function<void()> blocker = [opened] { opened.wait(); };
  std::function<void()> queued = [] {};
  ASSERT_TRUE(pool.TrySubmit(blocker));
  while (pool.running() < 1) std::this_thread::yield();
  ASSERT_TRUE(pool.TrySubmit(queued));  // full

  const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int leases = 0;
  bool workDone = false;
  for (int i = 0; i < 2; ++i) {
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
          MemoryLease got = co_await AcquireMemoryFrom(budget, 50, far);
          if (got) ++leases;
          // Held until the loop ends, so the two share what was freed.
          co_await net::steady_timer(ioc, far).async_wait(net::use_awaitable);
        },
        net::detached);
  }
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        workDone = co_await RunExpensive(
                       pool, [] {}, far) == Offloaded::Done;
      },
      net::detached);
  ioc.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(leases, 0);
  EXPECT_EQ(budget.released().waiting(), 2u);
  EXPECT_EQ(pool.room().waiting(), 1u);
  std::thread([&] { held.Release(); }).join();  // given back on another thread
  gate.set_value();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((leases < 2 || !workDone) && std::chrono::steady_clock::now() < until)
    ioc.run_one_for(std::chrono::milliseconds(100));
  EXPECT_EQ(leases, 2);
  EXPECT_TRUE(workDone);
  EXPECT_EQ(budget.released().waiting(), 0u);
}

}  // namespace
}  // namespace kova
