// Keep-alive connections waiting for their next request, per event loop,
// longest idle first: when the process runs out of descriptors, the
// longest idle ones are closed so that new clients are served instead of
// waiting behind connections that may never send again.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

namespace kova {

// One connection's place in its event loop's list while it is idle. Made
// and dropped on that loop's thread; the socket must outlive it.
class IdleConnection {
 public:
  explicit IdleConnection(boost::asio::ip::tcp::socket& socket);
  ~IdleConnection();
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

  // Whether it was closed to free its descriptor.
  bool reclaimed() const { return reclaimed_; }

 private:
  friend class IdleList;
  boost::asio::ip::tcp::socket* socket_;
  IdleConnection* prev_ = nullptr;
  IdleConnection* next_ = nullptr;
  bool reclaimed_ = false;
};

// The idle connections of the calling thread's event loop.
class IdleList {
 public:
  static IdleList& ForThisThread();
  // Closes up to n connections, longest idle first; returns how many.
  size_t CloseOldest(size_t n);
  size_t size() const { return size_; }

 private:
  friend class IdleConnection;
  void add(IdleConnection* c);
  void remove(IdleConnection* c);
  IdleConnection* head_ = nullptr;  // longest idle
  IdleConnection* tail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kova
