// A deadline for a connection that costs nothing to move. Beast's stream
// arms and cancels a timer around every read and write: two more handlers
// and a timer queue update per operation. Here moving the deadline is a
// store; one timer wait stays pending per connection and, when it fires
// early, looks at the deadline then in force and waits again. When the
// deadline has passed, the socket is closed: the pending operation ends
// with an error and expired() tells it was the deadline.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace kova {

class LazyDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // socket must outlive the deadline.
  LazyDeadline(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp::socket& socket)
      : st_(std::make_shared<State>(ex, socket)) {}
  ~LazyDeadline() {
    st_->socket = nullptr;
    st_->timer.cancel();
  }
  LazyDeadline(const LazyDeadline&) = delete;
  LazyDeadline& operator=(const LazyDeadline&) = delete;

  // Operations started from now on must be done by t; max() for none.
  void Set(Clock::time_point t) {
    State& st = *st_;
    st.deadline = t;
    st.expired = false;
    // A wait that fires earlier looks again then; only a nearer deadline
    // needs the timer moved.
    if (t == Clock::time_point::max() || st.armed <= t) return;
    arm(st_, t);
  }
  void Clear() { Set(Clock::time_point::max()); }

  // The socket was closed because the deadline passed.
  bool expired() const { return st_->expired; }

 private:
  struct State {
    State(const boost::asio::any_io_executor& ex, boost::asio::ip::tcp::socket& s) : timer(ex), socket(&s) {}
    boost::asio::steady_timer timer;
    boost::asio::ip::tcp::socket* socket;  // null once the owner is gone
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed = Clock::time_point::max();  // when the pending wait fires
    bool expired = false;
  };

  static void arm(const std::shared_ptr<State>& st, Clock::time_point t) {
    st->armed = t;
    st->timer.expires_at(t);  // a wait already pending ends as aborted
    st->timer.async_wait([st](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted) return;  // moved or stopped: not ours to act on
      st->armed = Clock::time_point::max();
      if (st->socket == nullptr || st->deadline == Clock::time_point::max()) return;
      if (Clock::now() < st->deadline) return arm(st, st->deadline);
      st->expired = true;
      boost::system::error_code ignored;
      st->socket->close(ignored);
    });
  }

  std::shared_ptr<State> st_;
};

}  // namespace kova
