// Cancellation contexts: a done signal, an optional deadline and the reason
// the context fired. Operations that may block on the disk or the network take
// one so that their caller can stop waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/result.h"

namespace kova::autocert {

using Clock = std::chrono::system_clock;
using Duration = std::chrono::nanoseconds;

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that fires only when the process stops (the control loop's Stop).
  static ContextPtr Background();
  // A child that fires when the parent fires or at the deadline, whichever is first.
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout);
  // A child that fires when the parent fires or when Cancel is called.
  static ContextPtr WithCancel(const ContextPtr& parent);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Fires the context with "context canceled"; later calls do nothing.
  void Cancel();

  bool Done() const { return Err().has_value(); }
  // None while the context has not fired; else "context canceled" or
  // "context deadline exceeded".
  MaybeError Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs fn once when the context fires (at once if it already has). The
  // callback runs on the thread that fires the context; it must not block.
  // Returns an id for RemoveCallback.
  uint64_t OnDone(std::function<void()> fn);
  void RemoveCallback(uint64_t id);

  // Waits until pred() (checked under the caller's lock) holds or the context fires.
  // Returns the context's error if it fired first.
  MaybeError Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const std::function<bool()>& pred);

 private:
  Context() = default;
  void fire(Error reason);
  void armDeadline();

  mutable std::mutex mu_;
  // Held while callbacks run, so that RemoveCallback returns only once its
  // callback can no longer be running.
  std::recursive_mutex cbMu_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t nextID_ = 1;
  ContextPtr parent_;
  uint64_t parentCallback_ = 0;
  uint64_t timerID_ = 0;
};

extern const Error kContextCanceled;
extern const Error kDeadlineExceeded;

// Runs fn on one of the control loop's store threads (the certificate
// store's file operations, which control tasks wait for); false once the
// loop stops.
bool GoStore(std::function<void()> fn);

// Runs work on a store thread and waits for its result or for the context,
// whichever comes first. The work always runs to its end; a result that
// arrives after the context fired is dropped.
template <class T>
Result<T> RunTask(const ContextPtr& ctx, std::function<Result<T>()> work) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
  };
  auto shared = std::make_shared<Shared>();
  if (!GoStore([shared, work = std::move(work)]() mutable {
        Result<T> r = work();
        std::lock_guard lock(shared->mu);
        shared->result.emplace(std::move(r));
        shared->cv.notify_all();
      }))
    return kContextCanceled;
  std::unique_lock lock(shared->mu);
  if (auto err = ctx->Wait(lock, shared->cv, [&] { return shared->result.has_value(); })) {
    return *err;
  }
  return std::move(*shared->result);
}

}  // namespace kova::autocert
