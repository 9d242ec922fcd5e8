// Watches the client connection while the backend works on its request, and
// calls the backend exchange off when the client goes away: the backend
// connection is closed (never pooled), so the backend sees the hang-up at
// once instead of finishing work nobody will read.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

namespace kova {

class BackendStream;

class ClientWatch {
 public:
  explicit ClientWatch(boost::asio::ip::tcp::socket& client);
  // A watch without a socket to look at (an HTTP/2 stream shares its
  // connection with others): only Cancel tells that the client went.
  ClientWatch() : sock_(nullptr) {}
  ~ClientWatch();  // stops watching; the socket must outlive the watch
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Starts watching; call once the client has nothing more to send for this
  // request (its body is read), so a read on the socket means a hang-up or
  // the next request. The client is first looked at a little later: a
  // backend that answers at once costs no look. Further calls do nothing.
  void Start();

  // The backend connection that the exchange currently waits on; closed when
  // the client goes away. Null when none.
  void Attach(BackendStream* backend);
  void Detach(BackendStream* backend);

  // Calls the exchange off as if the client had gone.
  void Cancel();
  // True once the client went away (or Cancel was called).
  bool gone() const { return gone_; }

 private:
  struct Peek;
  class DelayedStarts;

  void hangUp();
  void startLooking();

  boost::asio::ip::tcp::socket* sock_;
  BackendStream* backend_ = nullptr;
  // Made when the first look is due; it outlives the watch while a look or
  // a pause between looks is pending.
  std::shared_ptr<Peek> peek_;
  // Waiting for the first look: a place in the event loop's list of delayed
  // starts, which this watch leaves when it ends first.
  DelayedStarts* starts_ = nullptr;
  ClientWatch* prev_ = nullptr;
  ClientWatch* next_ = nullptr;
  std::chrono::steady_clock::time_point due_{};
  bool started_ = false;
  bool gone_ = false;
};

}  // namespace kova
