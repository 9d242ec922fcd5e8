/*
 * Runs timers on one loop thread and blocking work on two separate groups of task threads. After
 * registers a timer under an id and starts it on the loop; when it fires, its function runs there
 * or is queued as a task. The timers map, guarded by mu, decides each timer's fate: whoever erases
 * the id first, be it expiry, Cancel or Stop, wins. Stop refuses new work, runs the hooks, ends
 * the task threads and only then the loop, because a running task may need the loop's I/O.
 */
#include "runtime/control_loop.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kova {

namespace {

void nameThread(const std::string& name) {
  // The kernel keeps 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Named threads taking tasks from one queue.
class TaskThreads {
 public:
  TaskThreads(const std::string& prefix, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
      threads_.emplace_back([this, name = prefix + std::to_string(i + 1)] {
        nameThread(name);
        work();
      });
    }
  }

  bool Post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(fn));
    ready_.notify_one();
    return true;
  }

  // Drops what is queued; true when every thread ended within grace (and
  // was joined).
  bool Stop(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    stopping_ = true;
    queue_.clear();
    ready_.notify_all();
    // A std::thread has no join with a time limit, so the workers count themselves out in exited_
    // and this waits for the count. The joins below then have next to nothing to wait for.
    const bool ended = done_.wait_until(lock, until, [this] { return exited_ == threads_.size(); });
    lock.unlock();
    if (!ended) return false;
    for (auto& t : threads_) t.join();
    lock.lock();
    // List and count are reset together, so running() gives 0 afterwards instead of wrapping
    // around.
    threads_.clear();
    exited_ = 0;
    return true;
  }

  unsigned running() const {
    std::lock_guard lock(mu_);
    return static_cast<unsigned>(threads_.size() - exited_);
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Checked before the queue, so a worker that wakes for stopping takes no further task.
      if (stopping_) break;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // Nothing here catches, so a task must handle its own exceptions: one that escapes a thread
      // ends the process.
      fn();
      fn = nullptr;  // what it holds goes on this thread, outside the lock
      lock.lock();
    }
    exited_++;
    done_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable ready_, done_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  size_t exited_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace

struct ControlLoop::State {
  boost::asio::io_context io{1};
  // Without this guard io.run() would return as soon as no timer or I/O was pending, and the loop
  // thread would end.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread loop;
  TaskThreads tasks, store;

  std::mutex mu;
  bool stopped = false;
  // Ids start at 1 because After returns 0 when it refuses a timer.
  uint64_t nextID = 1;
  std::map<uint64_t, std::shared_ptr<boost::asio::steady_timer>> timers;
  std::vector<std::function<void()>> stopHooks;

  State(unsigned n, unsigned storeN) : tasks("kova-acme-", n), store("kova-store-", storeN) {
    // Started in the constructor body, when every member the thread could touch exists.
    loop = std::thread([this] {
      nameThread("kova-ctl");
      io.run();
    });
  }
};

ControlLoop& ControlLoop::Default() {
  // Never destroyed: timers may fire while static objects are torn down;
  // Stop ends its threads.
  static ControlLoop* loop = new ControlLoop(4, 2);
  return *loop;
}

ControlLoop::ControlLoop(unsigned tasks, unsigned storeTasks) : s_(std::make_shared<State>(tasks, storeTasks)) {}

ControlLoop::~ControlLoop() { Stop(); }

boost::asio::io_context& ControlLoop::io() { return s_->io; }

bool ControlLoop::Post(std::function<void()> fn) { return s_->tasks.Post(std::move(fn)); }

bool ControlLoop::PostStore(std::function<void()> fn) { return s_->store.Post(std::move(fn)); }

uint64_t ControlLoop::After(std::chrono::nanoseconds d, std::function<void()> fn, bool inlineOnLoop) {
  auto timer = std::make_shared<boost::asio::steady_timer>(s_->io);
  uint64_t id;
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return 0;
    id = s_->nextID++;
    // Registered before the loop starts the timer, so Cancel finds the id as soon as After has
    // returned.
    s_->timers.emplace(id, timer);
  }
  // The handler is held by the io_context inside State; a shared_ptr in it would be a cycle that
  // keeps State alive.
  std::weak_ptr<State> weak = s_;
  // Started on the loop thread, where it is also cancelled: a timer is used
  // by one thread only.
  boost::asio::post(s_->io, [weak, timer, d, id, inlineOnLoop, fn = std::move(fn)]() mutable {
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    timer->async_wait([weak, id, inlineOnLoop, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard lock(s->mu);
        // Cancelled (or stopped) in the meantime: the id is gone.
        if (s->timers.erase(id) == 0) return;
      }
      if (ec) return;
      if (inlineOnLoop) {
        fn();
      } else {
        s->tasks.Post(std::move(fn));
      }
    });
  });
  return id;
}

// True means fn will not run, even if the timer has just expired, as its handler finds the id
// gone. False means the id is unknown, already fired, cancelled or dropped by Stop.
bool ControlLoop::Cancel(uint64_t id) {
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->timers.find(id);
    if (it == s_->timers.end()) return false;
    timer = std::move(it->second);
    s_->timers.erase(it);
  }
  // The timer belongs to the loop thread; it is cancelled there.
  boost::asio::post(s_->io, [timer] { timer->cancel(); });
  return true;
}

void ControlLoop::AddStopHook(std::function<void()> hook) {
  std::lock_guard lock(s_->mu);
  s_->stopHooks.push_back(std::move(hook));
}

// Call it from a thread outside this loop: the loop thread would join itself, and a task would
// wait for its own end until grace runs out.
void ControlLoop::Stop(std::chrono::milliseconds grace) {
  std::vector<std::function<void()>> hooks;
  std::map<uint64_t, std::shared_ptr<boost::asio::steady_timer>> timers;
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return;
    s_->stopped = true;
    hooks.swap(s_->stopHooks);
    timers.swap(s_->timers);
  }
  // Run without mu, so a hook may call Cancel or After, and before the waits below, so tasks it
  // releases can end within grace.
  for (auto& h : hooks) h();
  boost::asio::post(s_->io, [timers = std::move(timers)] {
    for (auto& [id, t] : timers) t->cancel();
  });
  // One deadline for both groups: if the tasks take 3 of 5 seconds, the store threads have 2 left.
  // The store goes second because running tasks may be waiting for it.
  const auto until = std::chrono::steady_clock::now() + grace;
  const bool tasksEnded = s_->tasks.Stop(until);
  const bool storeEnded = s_->store.Stop(until);
  // A task still running may wait for I/O on the loop: the loop stays then.
  if (!tasksEnded || !storeEnded) return;
  s_->guard.reset();
  s_->io.stop();
  if (s_->loop.joinable()) s_->loop.join();
}

unsigned ControlLoop::threadCount() const {
  return s_->tasks.running() + s_->store.running() + (s_->loop.joinable() ? 1u : 0u);
}

}  // namespace kova
