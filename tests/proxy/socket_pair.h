// Two connected loopback sockets for tests of the network layer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <utility>

namespace kova::nettest {

// The peer's socket first, then the one the code under test uses.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socketPair(boost::asio::io_context& io) {
  using boost::asio::ip::tcp;
  tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket peer(io), ours(io);
  peer.connect(acc.local_endpoint());
  acc.accept(ours);
  return {std::move(peer), std::move(ours)};
}

}  // namespace kova::nettest
