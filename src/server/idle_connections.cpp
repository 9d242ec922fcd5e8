#include "server/idle_connections.h"

namespace kova {

IdleConnection::IdleConnection(boost::asio::ip::tcp::socket& socket) : socket_(&socket) {
  IdleList::ForThisThread().add(this);
}

IdleConnection::~IdleConnection() {
  if (!reclaimed_) IdleList::ForThisThread().remove(this);
}

IdleList& IdleList::ForThisThread() {
  thread_local IdleList list;
  return list;
}

void IdleList::add(IdleConnection* c) {
  // Appended as they become idle: the head has waited longest.
  c->prev_ = tail_;
  c->next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = c;
  } else {
    head_ = c;
  }
  tail_ = c;
  ++size_;
}

void IdleList::remove(IdleConnection* c) {
  if (c->prev_ != nullptr) {
    c->prev_->next_ = c->next_;
  } else {
    head_ = c->next_;
  }
  if (c->next_ != nullptr) {
    c->next_->prev_ = c->prev_;
  } else {
    tail_ = c->prev_;
  }
  c->prev_ = c->next_ = nullptr;
  --size_;
}

size_t IdleList::CloseOldest(size_t n) {
  size_t closed = 0;
  while (closed < n && head_ != nullptr) {
    IdleConnection* c = head_;
    remove(c);
    c->reclaimed_ = true;
    // The pending read ends with an error and the connection's coroutine
    // ends; the descriptor is free once it has.
    boost::system::error_code ignored;
    c->socket_->close(ignored);
    ++closed;
  }
  return closed;
}

}  // namespace kova
