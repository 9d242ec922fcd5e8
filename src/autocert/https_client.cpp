// GCC 12 misreads the frame allocation of Asio's awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "autocert/https_client.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "runtime/control_loop.h"

namespace kova::autocert {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The object owns ctx_ from the start, so the early error returns free it through the destructor.
// A given caFile is loaded instead of the system's trust store, not in addition to it.
Result<std::shared_ptr<HTTPSClient>> HTTPSClient::New(const std::string& caFile) {
  std::shared_ptr<HTTPSClient> c(new HTTPSClient());
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (c->ctx_ == nullptr) return Error("acme: cannot create TLS context");
  SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
  if (!caFile.empty()) {
    if (SSL_CTX_load_verify_locations(c->ctx_, caFile.c_str(), nullptr) != 1) {
      return Error("acme: cannot load trust anchors from " + caFile);
    }
  } else if (SSL_CTX_set_default_verify_paths(c->ctx_) != 1) {
    return Error("acme: cannot load the system trust store");
  }
  return c;
}

// A null ctx_ is fine here, as SSL_CTX_free ignores it.
HTTPSClient::~HTTPSClient() { SSL_CTX_free(ctx_); }

namespace {

// Runs one request from name lookup to parsed response and reports through err, where an empty
// text means success. The reference parameters live in Do's frame, which is why Do may not return
// before this coroutine has ended.
asio::awaitable<void> exchange(beast::ssl_stream<beast::tcp_stream>& stream, tcp::resolver& resolver, const URL& u,
                               Clock::time_point deadline, http::request<http::string_body>& req,
                               http::response_parser<http::string_body>& parser, Error& err) {
  auto& lowest = beast::get_lowest_layer(stream);
  // The context's deadline is on the system clock but the stream's timer wants the steady one, so
  // the time left is carried over: 30 s left becomes steady now plus 30 s.
  auto steadyDeadline = std::chrono::steady_clock::now() + (deadline - Clock::now());
  try {
    auto results = co_await resolver.async_resolve(u.host, u.port, asio::use_awaitable);
    // Each step is armed with the same absolute instant, so connect, handshake, write and read
    // share one budget instead of getting a full one each. The lookup above is not under this
    // timer; the resolver.cancel() in Do ends it.
    lowest.expires_at(steadyDeadline);
    co_await lowest.async_connect(results, asio::use_awaitable);
    lowest.expires_at(steadyDeadline);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    lowest.expires_at(steadyDeadline);
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    lowest.expires_at(steadyDeadline);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    err = Error();
  } catch (const boost::system::system_error& e) {
    if (e.code() == beast::error::timeout) {
      err = kDeadlineExceeded;
    } else if (e.code() == asio::error::operation_aborted) {
      // This is how the cancel calls posted by Do's context callback show up here.
      err = kContextCanceled;
    } else {
      std::string what = e.code().message();
      if (e.code().category() == asio::error::get_ssl_category()) {
        what = "TLS: " + what;
        // The handshake error alone does not tell why a certificate was refused; the verify result
        // adds the reason.
        long vr = SSL_get_verify_result(stream.native_handle());
        if (vr != X509_V_OK) what += " (" + std::string(X509_verify_cert_error_string(vr)) + ")";
      }
      err = Error(what);
    }
  }
  // The connection ends with this one request.
  boost::system::error_code ignored;
  // The error_code overload keeps a failure from throwing, for instance when the socket never
  // connected.
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

Result<HTTPResponse> HTTPSClient::Do(const ContextPtr& ctx, const std::string& method, const std::string& url,
                                     const std::string& contentType, const std::string& body,
                                     const std::string& accept) const {
  if (auto err = ctx->Err()) return *err;
  auto u = ParseHTTPSURL(url);
  if (!u) return u.error();

  // The exchange runs on the control loop; this thread (a control task or
  // a caller, never the loop) waits for its end.
  asio::io_context& ioc = ControlLoop::Default().io();
  asio::ssl::context sslctx(ctx_);  // shares ours; Asio takes a reference
  // sslctx frees one reference when it is destroyed. Without this extra one, the first request
  // would release the client's own context and leave ctx_ dangling.
  SSL_CTX_up_ref(ctx_);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, sslctx);
  // Two separate settings: the first sends the name to the server (SNI), the second makes
  // verification compare the certificate with it. SSL_VERIFY_PEER alone checks the chain but not
  // the name.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), u->host.c_str()) ||
      !SSL_set1_host(stream.native_handle(), u->host.c_str())) {
    return Error("acme: cannot set TLS server name");
  }
  tcp::resolver resolver(ioc);

  http::request<http::string_body> req;
  req.method_string(method);
  req.target(u->target);
  req.version(11);
  // The port is named only when it is not the default, as in ca.example:14000.
  req.set(http::field::host, u->port == "443" ? u->host : u->host + ":" + u->port);
  req.set(http::field::user_agent, "kova-autocert");
  req.set(http::field::connection, "close");
  if (!accept.empty()) req.set(http::field::accept, accept);
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  if (method != "GET" && method != "HEAD") {
    req.body() = body;
    req.prepare_payload();
  }
  http::response_parser<http::string_body> parser;
  // A body over the limit of 4 MiB ends the read with an error rather than a truncated body.
  parser.body_limit(kMaxBody);
  // A HEAD response may announce a length but carries no body; without skip the parser would wait
  // for one.
  if (method == "HEAD") parser.skip(true);

  Clock::time_point deadline = ctx->Deadline().value_or(Clock::now() + std::chrono::seconds(60));
  // This text stays if the coroutine ends by an exception it does not catch, so such an end is not
  // taken for success.
  Error err("acme: request did not finish");
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  asio::co_spawn(ioc, exchange(stream, resolver, *u, deadline, req, parser, err), [&](std::exception_ptr) {
    // Notifying under the lock matters: the waiter cannot go on, and so destroy mu and cv, before
    // this handler has let go of the lock.
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  });

  // Cancelled on the loop, where the stream lives; the exchange then ends
  // at once, so waiting for its end below is bounded by the context too.
  uint64_t cb = ctx->OnDone([&] {
    asio::post(ioc, [&] {
      resolver.cancel();
      beast::get_lowest_layer(stream).cancel();
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished; });
  }
  // Waits for a callback that is running, so no further cancellation can be posted after this
  // line.
  ctx->RemoveCallback(cb);
  // A cancellation posted before has run once this has: none touches the
  // stream after it is gone.
  {
    bool passed = false;
    asio::post(ioc, [&] {
      std::lock_guard lock(mu);
      passed = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return passed; });
  }

  if (!err.text().empty()) {
    // A fired context is reported by its own error, without the method and URL, whatever the
    // exchange made of it.
    if (auto cerr = ctx->Err()) return *cerr;
    return Error("acme: " + method + " " + url + ": " + err.text());
  }
  auto& res = parser.get();
  HTTPResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value(f.value());
    // Link values are also kept apart because joining blurs their borders: two Link headers give
    // two entries in links but a single "a, b" in headers.
    if (name == "link") out.links.push_back(value);
    auto [it, inserted] = out.headers.emplace(name, value);
    if (!inserted) it->second += ", " + value;
  }
  out.body = std::move(res.body());
  return out;
}

}  // namespace kova::autocert
