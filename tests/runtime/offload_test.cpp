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
        first = co_await RunExpensive(pool, [&] { ran = true; }, started + std::chrono::milliseconds(100));
        waited = std::chrono::steady_clock::now() - started;
        // A flood of refusals is one event in the log.
        for (int i = 0; i < 3; ++i) {
          co_await RunExpensive(pool, [&] { ran = true; }, std::chrono::steady_clock::now());
        }
        ranAfterBusy = ran;
        gate.set_value();
        // Room again: admitted (after retries while the queue drains).
        second = co_await RunExpensive(pool, [&] { ran = true; },
                                       std::chrono::steady_clock::now() + std::chrono::seconds(10));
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

}  // namespace
}  // namespace kova
