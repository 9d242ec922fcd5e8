// Writes the proxy's answer to the client: a whole message, a header alone,
// or a body relayed from the backend as it arrives. A relayed body without a
// length goes chunked to HTTP/1.1 clients, with the backend's trailers, and
// close-delimited to HTTP/1.0 clients, which know no chunked coding. A relay
// that breaks off is never passed off as a complete answer: the client
// connection is closed short of the end.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "proxy/backend_client.h"
#include "proxy/header_rewriter.h"
#include "proxy/lazy_deadline.h"
#include "proxy/stream_io.h"
#include "proxy/transport.h"
#include "report/log_manager.h"

namespace kova {

enum class Written {
  Ok,      // the connection may serve the next request
  Close,   // complete, but the end of the body is the end of the connection
  Failed,  // cut short or not written: close without more
};

struct WriteOptions {
  unsigned clientVersion = 11;   // 10 for HTTP/1.0
  bool head = false;             // a HEAD request: the header only
  SteadyTime deadline{};         // for a whole message; a relay's every step gets kWriteTimeout
  LazyDeadline* lazy = nullptr;  // the connection's deadline; none: the stream's own timer
};

namespace detail {

template <class Stream>
void limitAt(Stream& stream, const WriteOptions& opt, SteadyTime t) {
  if (opt.lazy != nullptr) {
    opt.lazy->Set(t);
  } else if constexpr (requires { boost::beast::get_lowest_layer(stream).expires_at(t); }) {
    boost::beast::get_lowest_layer(stream).expires_at(t);
  }
}

inline constexpr size_t kRelayChunk = 16 * 1024;
inline constexpr auto kWriteTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The status line and the fields, then the added ones, as the client gets them.
template <class Fields>
std::string headText(const boost::beast::http::header<false, Fields>& h, AddedFields added = 0, size_t reserveExtra = 0,
                     const LargeFields* large = nullptr) {
  namespace http = boost::beast::http;
  const unsigned code = h.result_int();
  std::string_view reason = h.reason();
  if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(code));
  // Sized exactly: a guess that rounds a small answer up past 1 KiB moves it
  // out of the allocator's per-thread cache into its slower general bins.
  size_t own = 9 + 4 + reason.size() + 2;
  for (const auto& f : h) own += f.name_string().size() + 2 + f.value().size() + 2;
  if (large != nullptr)
    for (const auto& [name, value] : *large) own += name.size() + 2 + value.size() + 2;
  // The status line and the message's fields are written in place (their
  // size is known), then the added fields and the end of the head appended.
  std::string out;
  out.reserve(own + AddedFieldsSize(added) + 2 + reserveExtra);
  out.resize(own);
  char* at = out.data();
  const auto put = [&at](std::string_view s) {
    if (s.empty()) return;
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  };
  put(h.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  *at++ = static_cast<char>('0' + code / 100);
  *at++ = static_cast<char>('0' + code / 10 % 10);
  *at++ = static_cast<char>('0' + code % 10);
  *at++ = ' ';
  put(reason);
  put("\r\n");
  for (const auto& f : h) {
    put(f.name_string());
    put(": ");
    put(f.value());
    put("\r\n");
  }
  if (large != nullptr) {
    for (const auto& [name, value] : *large) {
      put(name);
      put(": ");
      put(value);
      put("\r\n");
    }
  }
  AppendFields(out, added);
  out += "\r\n";
  return out;
}

// Copies the relayed body to the client. Every read and write gets its own
// limit, so a long download is bounded by progress, not by its size.
template <class Stream>
boost::asio::awaitable<Written> relayBody(Stream& stream, ProxyResponse& res, const WriteOptions& opt) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  auto& ex = *res.relay;
  const auto step = [] { return std::chrono::steady_clock::now() + kWriteTimeout; };

  http::response<http::empty_body> head{std::move(res.msg.base())};
  AddFields(head.base(), res.added);
  res.added = 0;
  const bool known = head.has_content_length();
  const bool chunked = !known && opt.clientVersion >= 11;
  Written done = Written::Ok;
  if (!known && !chunked) {
    head.keep_alive(false);
    done = Written::Close;
  }
  // chunked() also drops Content-Length, so it is set only when wanted.
  if (chunked) head.chunked(true);
  if (chunked) {
    std::string announced = forwardableTrailerNames(ex.announcedTrailers());
    if (!announced.empty()) head.set(http::field::trailer, announced);
  }

  bool clientGoneLogged = false;
  const auto clientGone = [&] {
    if (!clientGoneLogged) logClientGone(res.url);
    clientGoneLogged = true;
    return Written::Failed;
  };
  const auto send = [&](const char* data, size_t n) -> net::awaitable<bool> {
    if (n == 0) co_return true;
    limitAt(stream, opt, step());
    if (chunked) {
      auto [ec, w] = co_await WriteNow(stream, http::make_chunk(net::buffer(data, n)));
      if (!ec) res.bodyBytes += n;
      co_return !ec;
    }
    auto [ec, w] = co_await WriteNow(stream, net::buffer(data, n));
    if (!ec) res.bodyBytes += n;
    co_return !ec;
  };

  if (res.largeFields.empty()) {
    limitAt(stream, opt, step());
    http::response_serializer<http::empty_body> sr{head};
    auto [ec, n] = co_await http::async_write_header(stream, sr, kWriteTuple);
    if (ec) co_return clientGone();
  } else {
    // Fields too large for Beast's list go after the others, as text.
    const std::string text = headText(head.base(), 0, 0, &res.largeFields);
    limitAt(stream, opt, step());
    auto [ec, n] = co_await WriteNow(stream, net::buffer(text));
    if (ec) co_return clientGone();
  }
  // What was read before the relay began (a text body past the filter's cap).
  if (!(co_await send(res.msg.body().data(), res.msg.body().size()))) co_return clientGone();
  res.msg.body().clear();

  std::unique_ptr<char[]> buf(new char[kRelayChunk]);
  for (;;) {
    // The client's limit counts while a write waits, not while the backend is read.
    if (opt.lazy != nullptr) opt.lazy->Clear();
    auto got = co_await ex.ReadBody(buf.get(), kRelayChunk, step());
    if (!got) {
      if (res.watch != nullptr && res.watch->gone()) co_return clientGone();
      DefaultLog().Printf("BACKEND RESPONSE: {} -- {}\n", got.error().text(), res.url);
      co_return Written::Failed;
    }
    if (*got == 0) break;
    if (!(co_await send(buf.get(), *got))) co_return clientGone();
  }
  if (chunked) {
    http::fields trailers;
    for (auto& [name, value] : ex.Trailers())
      if (isForwardableTrailer(name)) trailers.insert(name, value);
    limitAt(stream, opt, step());
    auto [ec, n] = co_await net::async_write(stream, http::make_chunk_last(trailers), kWriteTuple);
    if (ec) co_return clientGone();
  }
  co_return done;
}

// Bodies up to this size travel in the head's buffer: one write, and over
// TLS one record, for the common small answer.
inline constexpr size_t kInlineBody = 16 * 1024;

}  // namespace detail

template <class Stream>
boost::asio::awaitable<Written> WriteResponse(Stream& stream, ProxyResponse& res, const WriteOptions& opt) {
  namespace http = boost::beast::http;
  if (res.clientGone) co_return Written::Failed;
  if (res.relay) co_return co_await detail::relayBody(stream, res, opt);

  namespace net = boost::asio;
  auto& msg = res.msg;
  detail::limitAt(stream, opt, opt.deadline);
  const std::string& body = msg.body();
  // HEAD answers and bodyless statuses carry their fields only.
  const bool withBody = !res.bodyless && !opt.head && !body.empty();
  const bool inlineBody = withBody && body.size() <= detail::kInlineBody;
  std::string head = detail::headText(msg.base(), res.added, inlineBody ? body.size() : 0, &res.largeFields);
  if (inlineBody) head += body;
  boost::system::error_code ec;
  if (withBody && !inlineBody) {
    const std::array<net::const_buffer, 2> parts{net::buffer(head), net::buffer(body)};
    std::tie(ec, std::ignore) = co_await WriteNow(stream, parts);
  } else {
    std::tie(ec, std::ignore) = co_await WriteNow(stream, net::buffer(head));
  }
  if (!ec && withBody) res.bodyBytes = body.size();
  co_return ec ? Written::Failed : Written::Ok;
}

}  // namespace kova
