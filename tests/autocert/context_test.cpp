#include "autocert/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "autocert/timer.h"

namespace kova::autocert {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverFires) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Deadline());
}

TEST(Context, DeadlineAndCancelGiveTheirReasons) {
  auto d = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(d->Err());
  std::atomic<bool> called{false};
  d->OnDone([&] { called = true; });
  for (int i = 0; i < 200 && !called; i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(called);
  ASSERT_TRUE(d->Err());
  EXPECT_EQ(d->Err()->text(), "context deadline exceeded");

  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithTimeout(parent, 1h);
  parent->Cancel();
  ASSERT_TRUE(child->Err());
  EXPECT_EQ(child->Err()->text(), "context canceled");
  // A child's deadline never outlives its parent's.
  auto shortParent = Context::WithTimeout(Context::Background(), 1s);
  auto longChild = Context::WithTimeout(shortParent, 1h);
  EXPECT_LE(*longChild->Deadline(), *shortParent->Deadline());
}

TEST(RunTask, ReturnsTheResultOrTheContextError) {
  auto r = RunTask<int>(Context::Background(), [] { return Result<int>(7); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);

  auto ctx = Context::WithTimeout(Context::Background(), 50ms);
  auto slow = RunTask<int>(ctx, [] {
    std::this_thread::sleep_for(300ms);
    return Result<int>(1);
  });
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "context deadline exceeded");
}

TEST(Timer, FiresInOrderAndStops) {
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  auto add = [&](int v) {
    std::lock_guard lock(mu);
    order.push_back(v);
    done++;
  };
  AfterFunc(
      60ms, [&] { add(2); }, true);
  AfterFunc(
      10ms, [&] { add(1); }, true);
  TimerID stopped = AfterFunc(
      30ms, [&] { add(99); }, true);
  EXPECT_TRUE(StopTimer(stopped));
  EXPECT_FALSE(StopTimer(stopped));
  for (int i = 0; i < 200 && done < 2; i++) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace kova::autocert
