// The body policy stage: a body the checks (or the CSRF check) read is held
// whole, up to its parser's limit; any other body is prefetched, so that a
// short one is checked whole, and the rest streams to the backend as it is
// forwarded, never held.
#include <algorithm>
#include <boost/beast/http.hpp>

#include "config/configuration.h"
#include "pipeline/answers.h"
#include "pipeline/exchange.h"
#include "runtime/offload.h"
#include "screen/check_request.h"
#include "screen/checks.h"
#include "util/helpers.h"

namespace kova {

namespace http = boost::beast::http;

namespace {

// Body bytes read before a streamed body goes to the backend.
constexpr size_t kPrefetch = 64 * 1024;

bool isMultipart(std::string_view contentType) {
  while (!contentType.empty() && (contentType.front() == ' ' || contentType.front() == '\t'))
    contentType.remove_prefix(1);
  return contentType.size() >= 10 && EqualFold(contentType.substr(0, 10), "multipart/");
}

}  // namespace

boost::asio::awaitable<Exchange::Step> Exchange::readBody() {
  Request& r = in_.proxy.req;
  if (!bodyPending_) {
    r.BodyRead = true;
    co_return Step::next;
  }
  const auto& csrf = site_.csrf;
  if (in_.body == nullptr) co_return answer(PlainError(http::status::bad_request, "Bad Request"), false);
  RequestBody& body = *in_.body;
  if (NeedsBody(r, cfg_->Screen()) || (csrf && csrf->needsBody(r))) {
    // Uploads are read up to their limit and a little more, forms (and
    // anything else the checks read) up to the form parser's limit; each
    // check refuses what is over its own limit, read or not.
    const size_t cap = isMultipart(r.Header.Get("Content-Type"))
                           ? (static_cast<size_t>(std::max(cfg_->UploadSizeMB, 1)) + 1) << 20
                           : kMaxFormBytes;
    if (in_.declaredLength && *in_.declaredLength > cap) {
      // Too large to hold: the checks judge it by its declared size and it
      // is never forwarded unread (screening refuses it).
      r.BodyRead = false;
      co_return Step::next;
    }
    // Bodies held for screening are bounded in total: each takes the
    // allowance as its bytes arrive.
    const BodyRead got = co_await body.ReadAll(cap, bodyLease_, r.Body);
    // A cut body keeps its first cap + 1 bytes for the checks, which refuse
    // it as too large; it is never forwarded.
    r.BodyRead = got == BodyRead::whole;
    bodyPending_ = got != BodyRead::whole;
    switch (got) {
      case BodyRead::whole:
      case BodyRead::cut:
        co_return Step::next;
      case BodyRead::failed:
        co_return Step::abandon;  // timed out or gone mid-body
      case BodyRead::late:
        co_return answer(PlainError(http::status::request_timeout, "Request Timeout"), false);
      case BodyRead::malformed:
        co_return answer(PlainError(http::status::bad_request, "Bad Request"), false);
      case BodyRead::busy: {
        auto res = PlainError(http::status::service_unavailable, "Service Unavailable");
        res.set(http::field::retry_after, std::to_string(kBusyRetryAfterSeconds));
        co_return answer(std::move(res), false);
      }
    }
    co_return Step::next;
  }
  // The first bytes are read before the backend is called, so a body that
  // ends in them (a hostile framing is short) is checked whole and a bad one
  // never reaches the backend. A client that waits for "100 Continue" is not
  // asked for its body before the checks pass.
  std::string prefix;
  switch (co_await body.Prefetch(kPrefetch, prefix)) {
    case BodyRead::whole:
      r.Body = std::move(prefix);
      r.BodyRead = true;
      bodyPending_ = false;
      co_return Step::next;
    case BodyRead::failed:
      co_return Step::abandon;
    case BodyRead::late:
      co_return answer(PlainError(http::status::request_timeout, "Request Timeout"), false);
    case BodyRead::malformed:
      co_return answer(PlainError(http::status::bad_request, "Bad Request"), false);
    case BodyRead::cut:
    case BodyRead::busy:
      break;
  }
  in_.proxy.body = body.Rest(std::move(prefix));
  streamedBody_ = true;
  co_return Step::next;
}

}  // namespace kova
