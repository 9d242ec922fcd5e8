#include "runtime/offload.h"

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "report/log_manager.h"

namespace kova {

namespace net = boost::asio;

namespace {

// Sleeps until q is notified or by, whichever comes first; at once when q
// was notified since gen. The wake is posted to the waiter's own executor,
// where its timer lives.
net::awaitable<void> waitFor(WaiterQueue& q, uint64_t gen, SteadyTime by) {
  auto timer = std::make_shared<net::steady_timer>(co_await net::this_coro::executor, by);
  uint64_t id = 0;
  if (!q.Add(gen, id, [timer] { net::post(timer->get_executor(), [timer] { timer->cancel(); }); })) co_return;
  co_await timer->async_wait(net::as_tuple(net::use_awaitable));
  q.Remove(id);
}

// Overload is one event: a line when the first request is refused, a line
// with the count when work is admitted again.
class OverloadLog {
 public:
  explicit OverloadLog(std::string what) : what_(std::move(what)) {}

  void refused(std::string_view detail) {
    std::lock_guard lock(mu_);
    if (refused_.fetch_add(1) == 0) DefaultLog().Printf("NOTE: {}: {}; answering 503 until it drains", what_, detail);
  }
  void admitted() {
    if (refused_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mu_);
    if (size_t n = refused_.exchange(0); n > 0) {
      DefaultLog().Printf("NOTE: {}: admitted again; {} requests were answered 503", what_, n);
    }
  }

 private:
  const std::string what_;
  std::mutex mu_;
  std::atomic<size_t> refused_{0};
};

OverloadLog& workOverload() {
  static OverloadLog log("expensive work");
  return log;
}

OverloadLog& bodyOverload() {
  static OverloadLog log("request bodies held for screening");
  return log;
}

OverloadLog& answerOverload() {
  static OverloadLog log("answers held for filtering");
  return log;
}

net::awaitable<MemoryLease> acquireMemory(MemoryBudget& budget, OverloadLog& overload, size_t n, SteadyTime by) {
  n = std::min(n, budget.capacity());
  for (;;) {
    const uint64_t gen = budget.released().generation();
    if (MemoryLease lease = budget.TryAcquire(n)) {
      overload.admitted();
      co_return lease;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= by) {
      overload.refused(fmt::format("{} of {} MB in use", budget.inUse() >> 20, budget.capacity() >> 20));
      co_return MemoryLease();
    }
    co_await waitFor(budget.released(), gen, by);
  }
}

// Queues the job; the completion (true) runs on the caller's executor once
// the job is done, or at once (false) when the queue is full.
template <class Token>
auto submit(WorkPool& pool, std::shared_ptr<std::function<void()>> job, Token&& token) {
  return net::async_initiate<Token, void(bool)>(
      [&pool, job](auto handler) {
        // The tracked executor keeps the loop's context alive while the job
        // is away from it.
        auto ex = net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void()> run = [job, h, ex] {
          try {
            (*job)();
          } catch (const std::exception& e) {
            DefaultLog().Printf("ERR: expensive work: {}", e.what());
          } catch (...) {
            DefaultLog().Print("ERR: expensive work failed");
          }
          net::post(ex, [h] { std::move (*h)(true); });
        };
        if (!pool.TrySubmit(run)) net::post(ex, [h] { std::move (*h)(false); });
      },
      token);
}

}  // namespace

net::awaitable<Offloaded> RunExpensive(WorkPool& pool, std::function<void()> job, SteadyTime admitBy) {
  auto shared = std::make_shared<std::function<void()>>(std::move(job));
  for (;;) {
    const uint64_t gen = pool.room().generation();
    if (co_await submit(pool, shared, net::use_awaitable)) {
      workOverload().admitted();
      co_return Offloaded::Done;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= admitBy) {
      workOverload().refused(fmt::format("{} workers busy and {} jobs queued", pool.threads(), pool.queueCapacity()));
      co_return Offloaded::Busy;
    }
    co_await waitFor(pool.room(), gen, admitBy);
  }
}

MemoryBudget& BufferedBodies() {
  static MemoryBudget budget(size_t{192} << 20);
  return budget;
}

net::awaitable<MemoryLease> AcquireMemoryFrom(MemoryBudget& budget, size_t n, SteadyTime by) {
  static OverloadLog log("memory allowance");
  co_return co_await acquireMemory(budget, log, n, by);
}

net::awaitable<MemoryLease> AcquireBodyMemory(size_t n, SteadyTime by) {
  co_return co_await acquireMemory(BufferedBodies(), bodyOverload(), n, by);
}

MemoryBudget& FilteredAnswers() {
  static MemoryBudget budget(size_t{256} << 20);
  return budget;
}

net::awaitable<MemoryLease> AcquireAnswerMemory(size_t n, SteadyTime by) {
  co_return co_await acquireMemory(FilteredAnswers(), answerOverload(), n, by);
}

}  // namespace kova
