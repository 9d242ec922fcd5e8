#include "proxy/client_watch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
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

struct ClientWatch::Peek : std::enable_shared_from_this<Peek> {
  Peek(net::ip::tcp::socket& s, ClientWatch& w) : sock(&s), owner(&w) {}

  net::ip::tcp::socket* sock;
  ClientWatch* owner;                      // null once the watch ended
  std::optional<net::steady_timer> timer;  // made when bytes wait unread
  net::cancellation_signal stop;
  char peeked = 0;

  // A peek that is tried at once and otherwise waits in the reactor: one
  // system call while the client stays quiet, and no change of the socket's
  // registration.
  void look() {
    if (owner == nullptr || owner->gone_) return;
    sock->async_receive(
        net::buffer(&peeked, 1), net::socket_base::message_peek,
        net::bind_cancellation_slot(stop.slot(), [self = shared_from_this()](boost::system::error_code ec, size_t) {
          self->stop.slot().clear();
          if (self->owner == nullptr || self->owner->gone_ || ec == net::error::operation_aborted) return;
          if (ec) return self->owner->hangUp();  // end of stream or reset
          if (peerFinished(self->sock->native_handle())) return self->owner->hangUp();
          self->lookLater();
        }));
  }

  void lookLater() {
    if (!timer) timer.emplace(sock->get_executor());
    timer->expires_after(kPollInterval);
    timer->async_wait(
        net::bind_cancellation_slot(stop.slot(), [self = shared_from_this()](boost::system::error_code ec) {
          self->stop.slot().clear();
          if (!ec) self->look();
        }));
  }
};

// The watches of one event loop that wait for their first look, in the order
// they are due (all wait equally long), linked through the watches
// themselves; one timer for all of them. Joining and leaving the list take
// no allocation, so a request whose answer comes before its watch is due
// costs a few pointer moves.
class ClientWatch::DelayedStarts : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;
  explicit DelayedStarts(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  void Add(ClientWatch& w, const net::any_io_executor& ex) {
    w.due_ = std::chrono::steady_clock::now() + kStartDelay;
    w.starts_ = this;
    w.prev_ = tail_;
    w.next_ = nullptr;
    (tail_ != nullptr ? tail_->next_ : head_) = &w;
    tail_ = &w;
    if (!timer_) timer_.emplace(ex);
    if (!armed_) arm();
  }

  void Remove(ClientWatch& w) {
    (w.prev_ != nullptr ? w.prev_->next_ : head_) = w.next_;
    (w.next_ != nullptr ? w.next_->prev_ : tail_) = w.prev_;
    w.prev_ = w.next_ = nullptr;
    w.starts_ = nullptr;
  }

 private:
  void shutdown() override {
    while (head_ != nullptr) Remove(*head_);
    timer_.reset();
  }

  void arm() {
    armed_ = true;
    timer_->expires_at(head_->due_);
    timer_->async_wait([this](boost::system::error_code ec) {
      armed_ = false;
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      while (head_ != nullptr && head_->due_ <= now) {
        ClientWatch& w = *head_;
        Remove(w);
        w.startLooking();
      }
      if (head_ != nullptr) arm();
    });
  }

  ClientWatch* head_ = nullptr;
  ClientWatch* tail_ = nullptr;
  std::optional<net::steady_timer> timer_;
  bool armed_ = false;
};

ClientWatch::ClientWatch(net::ip::tcp::socket& client) : sock_(&client) {}

ClientWatch::~ClientWatch() {
  if (starts_ != nullptr) starts_->Remove(*this);
  if (peek_) {
    peek_->owner = nullptr;
    peek_->stop.emit(net::cancellation_type::all);
  }
}

void ClientWatch::Start() {
  if (started_ || gone_ || sock_ == nullptr) return;
  started_ = true;
  const auto ex = sock_->get_executor();
  net::use_service<DelayedStarts>(net::query(ex, net::execution::context)).Add(*this, ex);
}

void ClientWatch::startLooking() {
  peek_ = std::make_shared<Peek>(*sock_, *this);
  peek_->look();
}

void ClientWatch::hangUp() {
  gone_ = true;
  if (backend_ != nullptr) {
    boost::system::error_code ignored;
    backend_->socket().close(ignored);
    backend_ = nullptr;
  }
}

void ClientWatch::Attach(BackendStream* backend) {
  backend_ = backend;
  if (gone_ && backend != nullptr) hangUp();
}

void ClientWatch::Detach(BackendStream* backend) {
  if (backend_ == backend) backend_ = nullptr;
}

void ClientWatch::Cancel() { hangUp(); }

}  // namespace kova
