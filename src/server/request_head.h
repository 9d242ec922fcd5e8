// The request head as the front servers read it: request line and field
// lines, checked strictly (RFC 9112 sections 2 to 6, RFC 9110 sections 5 and
// 8.6, RFC 3986 authority) so that every head accepted here has one meaning
// for kova and for any backend behind it. Pure functions on bytes: the
// server, the tests and the fuzz target call the same code.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/request.h"
#include "util/result.h"

namespace kova {

struct RequestHead {
  std::string method;
  std::string target;  // as received
  int version = 11;    // 10 or 11; a later 1.x minor is read as 11
  Headers fields;      // every field line in order, Host included, values trimmed
  // The authority that routes and is screened: the target's in absolute
  // form, otherwise the Host field (empty when an HTTP/1.0 request has none).
  std::string host;
  // Path and query of the target, still escaped; "*" for OPTIONS *.
  std::string rawPath;
  std::string rawQuery;
  bool absoluteForm = false;
  bool chunked = false;
  std::optional<uint64_t> contentLength;  // set only without chunked
  bool keepAlive = true;
};

// Where a head ends in buf: skip is the count of empty lines (CRLF) that may
// precede the request line and are ignored; end is the length of the head
// after them, its final empty line included, or npos while it is incomplete.
// A lone LF also ends a line here, so a head with bare LFs is found and then
// refused by ParseRequestHead instead of being waited for.
struct HeadSpan {
  size_t skip = 0;
  size_t end = std::string_view::npos;
};
HeadSpan FindHeadEnd(std::string_view buf);

// The field lines a head may carry unless HeaderFields says otherwise; a
// head with more is answered 431 before it is parsed, so that no step that
// looks at every field (Connection's names, the checks) meets an unbounded
// number of them.
inline constexpr size_t kDefaultHeaderFields = 256;

// The field lines of a head as FindHeadEnd spans it: its lines but the
// request line and the final empty one.
size_t FieldLineCount(std::string_view head);

// Parses one head (request line to final empty line, as FindHeadEnd spans
// it). An error means 400 for the client; its text says why, for tests and
// logs only.
Result<RequestHead> ParseRequestHead(std::string_view head);

// What the access record can name of a head that did not parse: the method
// and target of its first line (split at its first two spaces, each bounded)
// and the version when it reads HTTP/1.0. Nothing here is trusted.
void ReadRequestLine(std::string_view head, RequestHead& h);

// Whether text is a valid Host value: uri-host [ ":" port ] of RFC 3986,
// without userinfo; a port is at most 65535 and a name at most 255 bytes.
bool ValidAuthority(std::string_view text);

// The smallest head that gives an HTTP parser the same body framing as h:
// the request line "PUT / HTTP/1.1" and one Content-Length or
// Transfer-Encoding field. The body of h is then read by that parser.
std::string FramingHead(const RequestHead& h);

// Reads a request body after FramingHead: the body bytes (chunked or not) go
// to the output area set by SetOutput; when it is full the parser stops with
// http::error::need_buffer. Fields (the framing head's and any trailer's) are
// dropped unstored, so a trailer of any size costs no memory here.
class RequestBodyParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestBodyParser() { body_limit(boost::none); }

  void SetOutput(char* out, size_t room) {
    out_ = out;
    room_ = room;
    got_ = 0;
  }
  // Bytes written to the output area since SetOutput.
  size_t Got() const { return got_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t take(string_view body, error_code& ec);

  char* out_ = nullptr;
  size_t room_ = 0;
  size_t got_ = 0;
};

}  // namespace kova
