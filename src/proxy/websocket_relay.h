// The tunnel of a WebSocket connection once the backend switched protocols:
// bytes go both ways as they arrive, the frame headers of each direction are
// read on the way (FrameMeter) to bound a message's size, and the tunnel
// ends when either side closes, when a side breaks the protocol, or when
// neither sent a byte for the idle limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/backend_client.h"
#include "proxy/lazy_deadline.h"
#include "proxy/stream_io.h"
#include "proxy/websocket.h"
#include "report/log_manager.h"

namespace kova {

struct TunnelLimits {
  std::chrono::seconds idle{60};
  uint64_t maxMessage = 1u << 20;
};

namespace detail {

// The status code a side gets in the close frame for a fault of the other's
// or its own (RFC 6455 7.4.1).
inline uint16_t closeCode(FrameMeter::Fault f) { return f == FrameMeter::Fault::TooLarge ? 1009 : 1002; }

inline std::string_view faultText(FrameMeter::Fault f) {
  switch (f) {
    case FrameMeter::Fault::TooLarge:
      return "message too large";
    case FrameMeter::Fault::Unmasked:
      return "frame masked wrongly";
    case FrameMeter::Fault::BadControl:
      return "control frame fragmented or too long";
    case FrameMeter::Fault::BadSequence:
      return "continuation out of sequence";
    case FrameMeter::Fault::BadOpcode:
      return "reserved opcode";
    case FrameMeter::Fault::None:
      break;
  }
  return "";
}

template <class Stream>
boost::asio::awaitable<bool> writeAllTo(Stream& s, const void* data, size_t n) {
  if constexpr (std::is_same_v<Stream, BackendStream>) {
    auto [ec, w] = co_await s.WriteAll(boost::asio::buffer(data, n));
    co_return !ec;
  } else {
    auto [ec, w] = co_await WriteNow(s, boost::asio::buffer(data, n));
    co_return !ec;
  }
}

// One direction of the tunnel and what the other needs to know of it.
struct TunnelSide {
  bool writing = false;    // a write to this side's peer is under way
  bool atBoundary = true;  // what went to the peer ends on a frame boundary
};

template <class Client>
class WebSocketTunnel {
 public:
  WebSocketTunnel(Client& client, boost::beast::flat_buffer& clientBuffer, BackendConn& backend, LazyDeadline& idle,
                  const TunnelLimits& limits, std::string url)
      : client_(client),
        clientBuffer_(clientBuffer),
        backend_(backend),
        idle_(idle),
        limits_(limits),
        url_(std::move(url)) {}

  boost::asio::awaitable<void> Run() {
    using namespace boost::asio::experimental::awaitable_operators;
    touch();  // the tunnel's one limit is the idle one
    co_await (pump(true) && pump(false));
  }

 private:
  // Traffic either way keeps both connections: a feed that only the backend
  // speaks on is not idle.
  void touch() {
    const auto until = std::chrono::steady_clock::now() + limits_.idle;
    idle_.Set(until);
    backend_.stream.expires_at(until);
  }

  void closeBoth() {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(client_).close(ec);
    backend_.stream.socket().close(ec);
  }

  // fromClient: client to backend, else backend to client.
  boost::asio::awaitable<void> pump(bool fromClient) {
    FrameMeter meter(fromClient, limits_.maxMessage);
    TunnelSide& self = fromClient ? up_ : down_;
    TunnelSide& other = fromClient ? down_ : up_;
    boost::beast::flat_buffer& early = fromClient ? clientBuffer_ : backend_.buffer;
    std::vector<unsigned char> buf(std::max<size_t>(64 * 1024, early.size() + 16 * 1024));
    // What came before the switch (or with it) goes first.
    size_t kept = early.size();
    if (kept > 0) std::memcpy(buf.data(), early.data().data(), kept);
    early.consume(early.size());
    bool fresh = kept > 0;
    for (;;) {
      if (!fresh) {
        auto [ec, n] = fromClient ? co_await client_.async_read_some(
                                        boost::asio::buffer(buf.data() + kept, buf.size() - kept), kTunnelTuple)
                                  : co_await backend_.stream.async_read_some(
                                        boost::asio::buffer(buf.data() + kept, buf.size() - kept), kTunnelTuple);
        if (ending_) co_return;  // the other direction is closing the tunnel
        if (ec || n == 0) break;
        kept += n;
        touch();
      }
      fresh = false;
      const FrameMeter::Step step = meter.Feed(buf.data(), kept);
      if (step.usable > 0) {
        self.writing = true;
        const bool ok = fromClient ? co_await writeAllTo(backend_.stream, buf.data(), step.usable)
                                   : co_await writeAllTo(client_, buf.data(), step.usable);
        self.writing = false;
        if (!ok) break;
        touch();
      }
      std::memmove(buf.data(), buf.data() + step.usable, kept - step.usable);
      kept -= step.usable;
      self.atBoundary = kept == 0 && meter.atBoundary();
      if (step.fault != FrameMeter::Fault::None) {
        ending_ = true;
        co_await refuse(fromClient, step.fault, other);
        break;
      }
    }
    closeBoth();
  }

  // Ends the tunnel for a fault of the sender's: both sides get a close
  // frame where one can go without cutting into a frame or a write.
  boost::asio::awaitable<void> refuse(bool fromClient, FrameMeter::Fault fault, const TunnelSide& other) {
    DefaultLog().ReportSuspectf("WebSocket closed: {} from the {} -- {}", faultText(fault),
                                fromClient ? "client" : "backend", url_);
    const uint16_t code = closeCode(fault);
    const std::string toBackend = CloseFrame(code, true), toClient = CloseFrame(code, false);
    // This direction stopped on a frame boundary: its receiver may be told.
    if (fromClient) {
      co_await writeAllTo(backend_.stream, toBackend.data(), toBackend.size());
    } else {
      co_await writeAllTo(client_, toClient.data(), toClient.size());
    }
    if (other.writing || !other.atBoundary) co_return;
    if (fromClient) {
      co_await writeAllTo(client_, toClient.data(), toClient.size());
    } else {
      co_await writeAllTo(backend_.stream, toBackend.data(), toBackend.size());
    }
  }

  static constexpr auto kTunnelTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  Client& client_;
  boost::beast::flat_buffer& clientBuffer_;
  BackendConn& backend_;
  LazyDeadline& idle_;
  TunnelLimits limits_;
  std::string url_;
  TunnelSide up_, down_;
  bool ending_ = false;  // a fault is being answered: the other direction writes no more
};

}  // namespace detail

// Relays the tunnel until it ends; both connections are closed then.
template <class Client>
boost::asio::awaitable<void> RelayWebSocket(Client& client, boost::beast::flat_buffer& clientBuffer,
                                            BackendConn& backend, LazyDeadline& idle, const TunnelLimits& limits,
                                            std::string url) {
  detail::WebSocketTunnel<Client> tunnel(client, clientBuffer, backend, idle, limits, std::move(url));
  co_await tunnel.Run();
}

}  // namespace kova
