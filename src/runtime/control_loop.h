// The control loop the process owns for work beside the requests: timers,
// the certificate manager and its ACME exchanges. One io_context on one
// named thread ("kova-ctl") runs the timers and the asynchronous I/O of
// control work and never blocks; a few named task threads ("kova-acme-N")
// run the control tasks that block (an ACME exchange, a renewal), and two
// more ("kova-store-N") the certificate store's file operations, which
// tasks wait for and so must never queue behind them. Nothing of it runs on
// the event loops that serve requests, and every thread is joined at Stop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kova {

class ControlLoop {
 public:
  // The process's loop, started at first use.
  static ControlLoop& Default();

  ControlLoop(unsigned tasks, unsigned storeTasks);
  ~ControlLoop();
  ControlLoop(const ControlLoop&) = delete;
  ControlLoop& operator=(const ControlLoop&) = delete;

  // The loop's io_context: handlers on it must not block.
  boost::asio::io_context& io();

  // Runs fn on a task thread (or a store thread); false once stopping, and
  // fn is dropped.
  bool Post(std::function<void()> fn);
  bool PostStore(std::function<void()> fn);

  // Runs fn once, d from now (at once when d is not positive): on the loop
  // thread when inlineOnLoop (it must not block), else as a task.
  uint64_t After(std::chrono::nanoseconds d, std::function<void()> fn, bool inlineOnLoop = false);
  // Stops a timer that has not fired; true if it was stopped.
  bool Cancel(uint64_t id);

  // Runs hook first thing in Stop (to make blocked work give up).
  void AddStopHook(std::function<void()> hook);
  // Drops the pending timers and queued tasks, runs the stop hooks, waits
  // up to grace for running tasks to end, then joins every thread (threads
  // still busy after grace are left to the process's exit). Later Posts
  // and timers are refused.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Threads running now (for tests): the loop's, the tasks' and the store's.
  unsigned threadCount() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace kova
