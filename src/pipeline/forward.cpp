// The forward and filter stages: the request goes to the backend, the head
// of its answer comes back, and the body goes through the response filter
// or is relayed as it arrives. A failure to forward or to read the answer is
// logged once here and answered 502 (nothing has gone to the client yet).
#include <boost/beast/http.hpp>

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "config/configuration.h"
#include "pipeline/answers.h"
#include "pipeline/exchange.h"
#include "report/log_manager.h"
#include "report/redact.h"

namespace kova {

namespace http = boost::beast::http;

namespace {

// The standard error log: date, time, message.
void proxyErrorLog(std::string_view err) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} http: proxy error: {}\n", tm, err);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

boost::asio::awaitable<void> Exchange::forwardAndFilter() {
  ProxyRequest& pr = in_.proxy;
  const Configuration& cfg = *cfg_;
  pr.watch = in_.watch;
  // The URL is for messages only; the common answer needs none.
  const auto url = [&] {
    const Request& r = pr.req;
    std::string target = pr.rawPath;
    if (!r.RawQuery.empty()) {
      target += '?';
      target += r.RawQuery;
    }
    return fmt::format("{}://{}{}", r.Scheme, r.Host, RedactTarget(target, *cfg.secretNames));
  };
  MaybeError err;
  auto ex = co_await transport_.Forward(pr, backend_, cfg, addr_);
  if (!ex && ex.error().is(ErrorCode::BackendBusy)) {
    // Every connection to the backend stayed taken: logged by its gate once.
    out_ = BusyAnswer();
    out_.verdict = AccessVerdict::Refuse;
    co_return;
  }
  if (!ex) {
    err = ex.error();
  } else {
    err = co_await transport_.Filter(pr, std::move(*ex), backend_, cfg, out_);
    if (!err) {
      if (out_.relay) out_.url = url();  // a relay that breaks off names it
      out_.watch = pr.watch;
      out_.upstream = pr.backendTime;
      if (pr.req.DetectedOnly) out_.verdict = AccessVerdict::Detect;
      co_return;
    }
  }
  out_ = ProxyResponse{};  // whatever a failed exchange left there goes
  if (err->is(ErrorCode::ClientGone)) {
    logClientGone(url());
    out_.clientGone = true;
    co_return;
  }
  DefaultLog().Printf("BACKEND RESPONSE: {} -- {}\n", err->text(), url());
  proxyErrorLog(err->text());
  out_.msg = http::response<http::string_body>{http::status::bad_gateway, 11};
  out_.msg.content_length(0);
  out_.verdict = AccessVerdict::Fail;
}

}  // namespace kova
