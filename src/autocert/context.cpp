/*
 * Carries cancellation from a context to its children and to blocked waiters. A context fires
 * through fire, reached from Cancel, the deadline timer, the parent's callback or the process stop
 * hook, and the first reason stays. A child keeps its parent alive, while the callback it
 * registers there refers back to it only weakly. mu_ guards the reason and cbMu_ the callbacks;
 * where both are held, cbMu_ is taken first.
 */
#include "autocert/context.h"

#include <algorithm>
#include <vector>

#include "autocert/timer.h"
#include "runtime/control_loop.h"

namespace kova::autocert {

const Error kContextCanceled("context canceled");
const Error kDeadlineExceeded("context deadline exceeded");

ContextPtr Context::Background() {
  static ContextPtr background = [] {
    ContextPtr c(new Context());
    // The process is stopping: every wait of the certificate manager ends.
    ControlLoop::Default().AddStopHook([c] { c->fire(kContextCanceled); });
    return c;
  }();
  return background;
}

bool GoStore(std::function<void()> fn) { return ControlLoop::Default().PostStore(std::move(fn)); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr c(new Context());
  c->deadline_ = deadline;
  if (parent) {
    // A child never outlasts its parent's deadline: with 10 s left on the parent and 30 s asked
    // for, the child gets 10 s.
    if (auto pd = parent->Deadline()) c->deadline_ = std::min(*pd, deadline);
    c->parent_ = parent;
    std::weak_ptr<Context> weak = c;
    c->parentCallback_ = parent->OnDone([weak, parent = parent.get()] {
      if (auto self = weak.lock()) self->fire(parent->Err().value_or(kContextCanceled));
    });
  }
  c->armDeadline();
  return c;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr c(new Context());
  if (parent) {
    c->deadline_ = parent->Deadline();
    c->parent_ = parent;
    std::weak_ptr<Context> weak = c;
    c->parentCallback_ = parent->OnDone([weak, parent = parent.get()] {
      if (auto self = weak.lock()) self->fire(parent->Err().value_or(kContextCanceled));
    });
  }
  c->armDeadline();
  return c;
}

Context::~Context() {
  if (timerID_ != 0) StopTimer(timerID_);
  if (parent_ && parentCallback_ != 0) parent_->RemoveCallback(parentCallback_);
}

// Called after construction because weak_from_this is empty until a shared_ptr owns the object.
void Context::armDeadline() {
  if (!deadline_) return;
  std::weak_ptr<Context> weak = weak_from_this();
  timerID_ = AfterFunc(
      *deadline_ - Clock::now(),
      [weak] {
        if (auto self = weak.lock()) self->fire(kDeadlineExceeded);
      },
      true);
}

void Context::Cancel() { fire(kContextCanceled); }

void Context::fire(Error reason) {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(reason);
  }
  // mu_ is released by now, since a child's callback calls Err(), which locks it. That callback
  // may also drop the last reference to the child, whose destructor calls RemoveCallback on this
  // thread: the recursive mutex admits it, and the swap keeps its erase away from the map being
  // walked.
  std::lock_guard cbLock(cbMu_);
  std::map<uint64_t, std::function<void()>> cbs;
  cbs.swap(callbacks_);
  for (auto& [id, fn] : cbs) fn();
}

MaybeError Context::Err() const {
  std::lock_guard lock(mu_);
  if (err_) return err_;
  // The deadline timer may lag behind the clock; the clock decides.
  if (deadline_ && Clock::now() >= *deadline_) return kDeadlineExceeded;
  return std::nullopt;
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    // Holding cbMu_ across the test closes the gap with fire: either fn is in the map before fire
    // swaps it out, or err_ is seen and fn runs below.
    std::lock_guard cbLock(cbMu_);
    std::unique_lock lock(mu_);
    if (!err_) {
      lock.unlock();
      uint64_t id = nextID_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) {
  std::lock_guard lock(cbMu_);
  callbacks_.erase(id);
}

MaybeError Context::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         const std::function<bool()>& pred) {
  // The callback only wakes the waiter; a wake-up lost between the checks and
  // the wait is caught by the bounded wait below.
  uint64_t id = OnDone([&cv] { cv.notify_all(); });
  MaybeError result;
  for (;;) {
    // A context that has fired wins, even over work that is already done.
    if (auto err = Err()) {
      result = err;
      break;
    }
    if (pred()) break;
    auto until = Clock::now() + std::chrono::milliseconds(50);
    if (deadline_ && *deadline_ < until) until = *deadline_;
    cv.wait_until(lock, until);
  }
  // The callback refers to the caller's cv, so it must be gone before this returns.
  RemoveCallback(id);
  return result;
}

}  // namespace kova::autocert
