#include "util/waiter_queue.h"

#include <gtest/gtest.h>

namespace kova {
namespace {

TEST(WaiterQueue, ANotifyBetweenTheTryAndTheWaitIsNotLost) {
  WaiterQueue q;
  int woken = 0;
  uint64_t id = 0;
  const uint64_t before = q.generation();
  q.NotifyAll();                                      // a release after the waiter's failed try
  EXPECT_FALSE(q.Add(before, id, [&] { ++woken; }));  // so it tries again at once
  EXPECT_EQ(q.waiting(), 0u);

  ASSERT_TRUE(q.Add(q.generation(), id, [&] { ++woken; }));
  uint64_t other = 0;
  ASSERT_TRUE(q.Add(q.generation(), other, [&] { woken += 10; }));
  q.Remove(other);  // gave up at its deadline
  q.NotifyAll();
  q.NotifyAll();  // each wake is called once
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(q.waiting(), 0u);
}

}  // namespace
}  // namespace kova
