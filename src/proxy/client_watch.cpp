#include "proxy/client_watch.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <optional>
#include <utility>

#include "proxy/backend_stream.h"

namespace kova {

namespace net = boost::asio;

namespace {

// While bytes wait unread (a pipelined request, a TLS close alert) the socket
// stays readable, so the hang-up is looked for in the connection state instead.
constexpr std::chrono::milliseconds kPollInterval{200};

// The client is first looked at this long after the request went to the
// backend. Most answers come sooner, and their client is never looked at: no
// peek, no operation in the reactor, nothing to cancel when the answer is in.
constexpr std::chrono::milliseconds kStartDelay{50};

// The peer sent its FIN (or the connection is already torn down).
bool peerFinished(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_LAST_ACK || info.tcpi_state == TCP_CLOSE;
}

}  // namespace

struct ClientWatch::State : std::enable_shared_from_this<State> {
  explicit State(net::ip::tcp::socket& s) : sock(&s) {}

  net::ip::tcp::socket* sock;
  std::optional<net::steady_timer> timer;  // made when bytes wait unread
  net::cancellation_signal stop;
  BackendStream* backend = nullptr;
  char peeked = 0;
  bool started = false;
  bool stopped = false;
  bool gone = false;

  void hangUp() {
    gone = true;
    if (backend != nullptr) {
      boost::system::error_code ignored;
      backend->socket().close(ignored);
      backend = nullptr;
    }
  }

  // A peek that is tried at once and otherwise waits in the reactor: one
  // system call while the client stays quiet, and no change of the socket's
  // registration.
  void watch() {
    if (stopped || gone) return;
    sock->async_receive(
        net::buffer(&peeked, 1), net::socket_base::message_peek,
        net::bind_cancellation_slot(stop.slot(), [self = shared_from_this()](boost::system::error_code ec, size_t) {
          self->stop.slot().clear();
          if (self->stopped || self->gone || ec == net::error::operation_aborted) return;
          if (ec) return self->hangUp();  // end of stream or reset
          if (peerFinished(self->sock->native_handle())) return self->hangUp();
          self->pollLater();
        }));
  }

  void pollLater() {
    if (!timer) timer.emplace(sock->get_executor());
    timer->expires_after(kPollInterval);
    timer->async_wait(net::bind_cancellation_slot(stop.slot(), [self = shared_from_this()](boost::system::error_code ec) {
      self->stop.slot().clear();
      if (!ec) self->watch();
    }));
  }
};

// The watches of one event loop that wait for their start, in the order they
// are due; one timer for all of them.
class ClientWatch::DelayedStarts : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;
  explicit DelayedStarts(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  void Add(const std::shared_ptr<State>& st, const net::any_io_executor& ex) {
    pending_.push_back({std::chrono::steady_clock::now() + kStartDelay, st});
    if (!timer_) timer_.emplace(ex);
    if (!armed_) arm();
  }

 private:
  void shutdown() override {
    pending_.clear();
    timer_.reset();
  }

  void arm() {
    armed_ = true;
    timer_->expires_at(pending_.front().first);
    timer_->async_wait([this](boost::system::error_code ec) {
      armed_ = false;
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      while (!pending_.empty() && pending_.front().first <= now) {
        // A watch whose exchange ended meanwhile is gone, or stopped.
        if (auto st = pending_.front().second.lock()) st->watch();
        pending_.pop_front();
      }
      if (!pending_.empty()) arm();
    });
  }

  std::deque<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<State>>> pending_;
  std::optional<net::steady_timer> timer_;
  bool armed_ = false;
};

ClientWatch::ClientWatch(net::ip::tcp::socket& client) : st_(std::make_shared<State>(client)) {}

ClientWatch::~ClientWatch() {
  st_->stopped = true;
  st_->backend = nullptr;
  if (st_->started) st_->stop.emit(net::cancellation_type::all);
}

void ClientWatch::Start() {
  if (st_->started || st_->gone) return;
  st_->started = true;
  const auto ex = st_->sock->get_executor();
  net::use_service<DelayedStarts>(net::query(ex, net::execution::context)).Add(st_, ex);
}

void ClientWatch::Attach(BackendStream* backend) {
  st_->backend = backend;
  if (st_->gone && backend != nullptr) st_->hangUp();
}

void ClientWatch::Detach(BackendStream* backend) {
  if (st_->backend == backend) st_->backend = nullptr;
}

void ClientWatch::Cancel() { st_->hangUp(); }

bool ClientWatch::gone() const { return st_->gone; }

}  // namespace kova
