/*
 * Serves the metrics registry's text over a small HTTP listener and registers the collectors that
 * read live server state. StartMetricsServer checks the address and binds before it returns, so
 * the caller gets any bind error, and leaves an accept loop running on the shared io context. That
 * loop spawns one coroutine per connection, which reads a single request, has its response built
 * and closes. AddServerCollectors feeds the same registry that the GET response renders; two of
 * its callbacks keep a reference to the Manager, which must outlive them.
 */
#include "server/metrics_server.h"

#include "server/autocert_setup.h"

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <ctime>

#include "config/config_store.h"
#include "proxy/admission.h"
#include "proxy/transport.h"
#include "report/metrics.h"
#include "server/http_server.h"
#include "server/kova.h"
#include "server/manager.h"
#include "server/over_cap.h"
#include "server/tls_settings.h"
#include "util/helpers.h"

namespace kova {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so the coroutines below branch on errors.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The path is judged before the method: POST /other gets 404 and only POST /metrics gets 405. The
// query is ignored, so "/metrics?x=1" matches, while "/metricsfoo" and "/metrics/" do not.
http::response<http::string_body> answer(const http::request<http::empty_body>& req) {
  http::response<http::string_body> res{http::status::ok, 11};
  // serveOne reads one request per connection, so the client must be told not to send another.
  res.keep_alive(false);
  if (req.target() != "/metrics" && !req.target().starts_with("/metrics?")) {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
  } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "405 method not allowed\n";
  } else {
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    if (req.method() == http::verb::get) res.body() = metrics::Default().Render();
  }
  res.content_length(res.body().size());
  return res;
}

// Takes the socket by value so that the coroutine frame owns it for as long as the detached
// coroutine runs.
net::awaitable<void> serveOne(tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  // A head over 16 KiB fails the read, as do body bytes, which empty_body does not take. After any
  // read error the connection is closed without a response.
  parser.header_limit(16 * 1024);
  stream.expires_after(kReadTimeout);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (!ec) {
    auto res = answer(parser.get());
    // The deadline set for the read would otherwise keep running into the write.
    stream.expires_after(std::chrono::seconds(10));
    co_await http::async_write(stream, res, kTuple);
  }
  // The peer may already be gone, so an error from the half-close changes nothing: the stream is
  // closed either way.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

// Seconds since the epoch of an ASN.1 time, or nothing.
std::optional<int64_t> unixTime(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test must come first, because ASN1_TIME_to_tm takes a null time to mean the current
  // time and would report success.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the local zone's
  // offset.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

// Example: ":9090" gives host "::" and port 9090, while "localhost:9090" is refused because
// make_address resolves no names.
Result<MetricsEndpoint> ParseMetricsAddr(const std::string& addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port))
    return Error(fmt::format("metrics: listen tcp {}: missing port in address", addr));
  beast::error_code ec;
  const auto ip = host.empty() ? net::ip::address(net::ip::address_v6::any()) : net::ip::make_address(host, ec);
  if (ec) return Error(fmt::format("metrics: listen tcp {}: {} is not an IP address", addr, host));
  char* end = nullptr;
  const unsigned long p = std::strtoul(port.c_str(), &end, 10);
  // strtoul stops at the first character it cannot use, so "90x" is caught by *end. An empty port
  // leaves *end at the terminator and needs its own test. Port 0 passes, which lets the system
  // pick one at bind.
  if (port.empty() || *end != '\0' || p > 65535)
    return Error(fmt::format("metrics: listen tcp {}: unknown port", addr));
  return MetricsEndpoint{ip.to_string(), static_cast<unsigned short>(p)};
}

MaybeError StartMetricsServer(const std::string& addr) {
  auto parsed = ParseMetricsAddr(addr);
  if (!parsed) return parsed.error();
  beast::error_code ec;
  // The throwing overload can be used because the host text was printed from an address that had
  // already parsed.
  const tcp::endpoint ep(net::ip::make_address(parsed->host), parsed->port);
  // Shared with the accept loop's lambda, which keeps the acceptor alive after this function
  // returns.
  auto acceptor = std::make_shared<tcp::acceptor>(SharedIoContext());
  acceptor->open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure at
  // the end. The address option has to be set before bind to have an effect on it.
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error(fmt::format("metrics: listen tcp {}: bind: {}", addr, ec.message()));

  EnsureServerThreads();
  // The lambda itself is passed, not the result of calling it, so that co_spawn keeps its captured
  // acceptor alive while the coroutine runs.
  net::co_spawn(
      acceptor->get_executor(),
      [acceptor]() -> net::awaitable<void> {
        for (;;) {
          auto [aec, sock] = co_await acceptor->async_accept(kTuple);
          // A cancelled or closed acceptor ends the loop. Any other error is retried after 50 ms,
          // so a lasting one, such as running out of descriptors, costs about 20 tries a second
          // instead of a busy loop.
          if (aec == net::error::operation_aborted || aec == net::error::bad_descriptor) co_return;
          if (aec) {
            net::steady_timer t(acceptor->get_executor(), std::chrono::milliseconds(50));
            co_await t.async_wait(kTuple);
            continue;
          }
          // Fetched in its own statement, since the order in which call arguments are evaluated
          // relative to the move of sock is not fixed.
          auto ex = sock.get_executor();
          net::co_spawn(ex, serveOne(std::move(sock)), net::detached);
        }
      },
      net::detached);
  return std::nullopt;
}

void AddServerCollectors(Manager& manager) {
  metrics::Default().AddCollector(RenderAdmissionMetrics);
  metrics::Default().AddCollector([](std::string& out) {
    out +=
        "# HELP kova_over_cap_answered_total Connections over their client's cap whose request was answered 503 "
        "(counted in kova_refused_connections_total too).\n"
        "# TYPE kova_over_cap_answered_total counter\n";
    out += fmt::format("kova_over_cap_answered_total {}\n", OverCapAnswered());
  });
  metrics::Default().AddCollector([&manager](std::string& out) {
    // The HELP and TYPE lines stand outside the loop because the text format allows them once per
    // metric, however many samples follow.
    out +=
        "# HELP kova_backend_idle_connections Idle pooled backend connections by front server.\n"
        "# TYPE kova_backend_idle_connections gauge\n";
    for (const auto& k : manager.List) {
      // A front server whose Listen has not yet made its transport has none.
      const size_t idle = k->transport() ? k->transport()->pool().IdleCount() : 0;
      // Doubled braces are fmt's escape for literal ones, giving a line such as
      // kova_backend_idle_connections{front=":443"} 3.
      out +=
          fmt::format("kova_backend_idle_connections{{front=\"{}\"}} {}\n", metrics::LabelValue(k->ListenAddr), idle);
    }
  });
  metrics::Default().AddCollector([&manager](std::string& out) {
    out +=
        "# HELP kova_certificate_expiry_timestamp_seconds Expiry of each automatic certificate (Unix time).\n"
        "# TYPE kova_certificate_expiry_timestamp_seconds gauge\n";
    const auto certificates = manager.Config->Certificates();
    for (const auto& domain : certificates->acmeCertDomains) {
      const auto cert = SharedTLSSettings().Lookup(domain);
      // A domain with no certificate loaded gets no sample; a zero would read as an expiry in
      // 1970.
      if (!cert || !cert->leaf) continue;
      if (auto t = unixTime(X509_get0_notAfter(cert->leaf.get())))
        out += fmt::format("kova_certificate_expiry_timestamp_seconds{{domain=\"{}\"}} {}\n",
                           metrics::LabelValue(domain), *t);
    }
  });
  metrics::Default().AddCollector([](std::string& out) {
    // Fetched once for both metrics below, so they describe the same state. They need two loops
    // because the format keeps all samples of one metric together.
    const auto status = AutocertStatus();
    out +=
        "# HELP kova_certificate_failures_total Failed certificate issuances and renewals by domain.\n"
        "# TYPE kova_certificate_failures_total counter\n";
    for (const auto& [domain, st] : status)
      out += fmt::format("kova_certificate_failures_total{{domain=\"{}\"}} {}\n", metrics::LabelValue(domain),
                         st.failures);
    out +=
        "# HELP kova_certificate_next_renewal_timestamp_seconds Next renewal of each automatic certificate (Unix "
        "time), by what set it: lifetime (a third left), renewal info (the CA's window, or the next look at it), "
        "retry, backoff (the CA asked to wait).\n"
        "# TYPE kova_certificate_next_renewal_timestamp_seconds gauge\n";
    for (const auto& [domain, st] : status) {
      // A default time point means no renewal time is set. Such a domain still has its failure
      // count above.
      if (st.nextRenewal == autocert::Clock::time_point{}) continue;
      out += fmt::format("kova_certificate_next_renewal_timestamp_seconds{{domain=\"{}\",basis=\"{}\"}} {}\n",
                         metrics::LabelValue(domain), metrics::LabelValue(st.basis.empty() ? "lifetime" : st.basis),
                         std::chrono::duration_cast<std::chrono::seconds>(st.nextRenewal.time_since_epoch()).count());
    }
  });
}

}  // namespace kova
