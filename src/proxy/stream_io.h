// Reads and writes for the request path that skip the event loop when they
// can. A write on a plain socket is tried at once and nearly always goes out
// whole; a parser is fed what is already buffered before the socket is read.
// Either way one operation less goes through the scheduler, and no layers of
// composed operations wrap the ones that remain.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <tuple>
#include <type_traits>

namespace kova {

// Writes all of buffers to s. A plain socket is offered them at once (it is
// made non-blocking for that, which only its own synchronous calls see);
// what it leaves, and anything written over TLS, goes the asynchronous way.
template <class Stream, class Buffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> WriteNow(Stream& s, const Buffers& buffers) {
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    const size_t total = boost::asio::buffer_size(buffers);
    size_t sent = 0;
    boost::system::error_code ec;
    if (!s.non_blocking()) s.non_blocking(true, ec);  // once per connection
    if (!ec) sent = s.write_some(buffers, ec);
    if (sent == total || (ec && ec != boost::asio::error::would_block)) co_return std::tuple{ec, sent};
    boost::beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    auto [aec, n] = co_await boost::asio::async_write(s, rest, kTuple);
    co_return std::tuple{aec, sent + n};
  } else {
    co_return co_await boost::asio::async_write(s, buffers, kTuple);
  }
}

// Feeds p what b holds until done(p) holds or an error; need_more when b
// ran dry first. No operation: a caller whose bytes are all buffered (a body
// that came with its head) goes on without one.
template <bool isRequest, class Done>
boost::system::error_code PutBuffered(boost::beast::flat_buffer& b, boost::beast::http::basic_parser<isRequest>& p,
                                      Done done) {
  boost::system::error_code ec;
  while (!done(p)) {
    if (b.size() == 0) return boost::beast::http::error::need_more;
    b.consume(p.put(b.data(), ec));
    // A put that filled the caller's wish and then ran dry (the end of a
    // chunk's data, short of the next chunk line) has done its part.
    if (ec == boost::beast::http::error::need_more && done(p)) return {};
    if (ec) return ec;
  }
  return ec;
}

// Feeds p from b, reading s when b runs dry, until done(p) holds or an
// error: Beast's read loop (the same errors: end_of_stream, partial_message,
// buffer_overflow, need_buffer when a buffer body is full), but what is
// already buffered is parsed without an operation. The caller sets the
// parser's eager flag as Beast's read or read_header would.
template <class Stream, bool isRequest, class Done>
boost::asio::awaitable<boost::system::error_code> ReadParsed(Stream& s, boost::beast::flat_buffer& b,
                                                             boost::beast::http::basic_parser<isRequest>& p,
                                                             Done done) {
  namespace http = boost::beast::http;
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  for (;;) {
    boost::system::error_code ec = PutBuffered(b, p, done);
    if (ec != http::error::need_more) co_return ec;
    const size_t size = boost::beast::read_size(b, 65536);
    if (size == 0) co_return http::error::buffer_overflow;
    auto [rec, n] = co_await s.async_read_some(b.prepare(size), kTuple);
    b.commit(n);
    if (rec == boost::asio::error::eof) {
      if (!p.got_some()) co_return http::error::end_of_stream;
      // The message ends with the connection: the parser says whether it may.
      ec = {};
      p.put_eof(ec);
      co_return ec;
    }
    if (rec) co_return rec;
  }
}

template <bool isRequest>
bool HeaderDone(const boost::beast::http::basic_parser<isRequest>& p) {
  return p.is_header_done();
}
template <bool isRequest>
bool MessageDone(const boost::beast::http::basic_parser<isRequest>& p) {
  return p.is_done();
}

}  // namespace kova
