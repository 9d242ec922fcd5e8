// Watches the client connection while the backend works on its request, and
// calls the backend exchange off when the client goes away: the backend
// connection is closed (never pooled), so the backend sees the hang-up at
// once instead of finishing work nobody will read.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace kova {

class BackendStream;

class ClientWatch {
 public:
  explicit ClientWatch(boost::asio::ip::tcp::socket& client);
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
  bool gone() const;

 private:
  struct State;
  class DelayedStarts;
  std::shared_ptr<State> st_;
};

}  // namespace kova
