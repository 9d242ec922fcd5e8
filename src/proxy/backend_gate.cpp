#include "proxy/backend_gate.h"

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "report/log_manager.h"

namespace kova {

namespace net = boost::asio;

struct BackendGate::Waiter {
  explicit Waiter(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;  // touched only on the waiter's own loop
  bool granted = false;     // under the gate's lock
};

void BackendSlot::Release() {
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->give();
}

BackendGate& BackendGate::For(const std::string& addr) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<BackendGate>, std::less<>> gates;
  std::lock_guard lock(mu);
  auto& g = gates[addr];
  if (!g) g = std::make_unique<BackendGate>(addr);
  return *g;
}

size_t BackendGate::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

net::awaitable<BackendSlot> BackendGate::Take(size_t cap, Clock::time_point until,
                                              const std::function<void()>& makeRoom) {
  cap = std::max<size_t>(cap, 1);
  const auto ex = co_await net::this_coro::executor;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    cap_ = cap;
    if (open_ < cap && waiters_.empty()) {
      ++open_;
      co_return BackendSlot(this);
    }
    w = std::make_shared<Waiter>(ex);
    waiters_.push_back(w);
    waiting_.fetch_add(1, std::memory_order_relaxed);
  }
  if (makeRoom) makeRoom();
  // A slot given back cancels the wait (on this loop); the deadline ends it.
  w->timer.expires_at(until);
  co_await w->timer.async_wait(net::as_tuple(net::use_awaitable));
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (w->granted) co_return BackendSlot(this);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    first = !refusing_.exchange(true);
  }
  if (first)
    DefaultLog().Printf("NOTE: backend {} holds all its {} connections: requests beyond them get 503", addr_, cap);
  co_return BackendSlot();
}

void BackendGate::give() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (!waiters_.empty() && open_ <= cap_) {
      // The slot passes to the first in line: open_ stays as it is.
      next = std::move(waiters_.front());
      waiters_.pop_front();
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      next->granted = true;
    } else {
      --open_;
    }
  }
  if (next) {
    net::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
  } else {
    Freed();
  }
}

void BackendGate::noteFree() {
  {
    std::lock_guard lock(mu_);
    if (!waiters_.empty() || !refusing_.exchange(false)) return;
  }
  DefaultLog().Printf("NOTE: backend {} has a free connection again", addr_);
}

}  // namespace kova
