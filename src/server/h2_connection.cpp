// One HTTP/2 connection of a TLS front server, once ALPN chose h2: a reader
// feeds the session, a writer sends what it has to say, a watchdog keeps
// the connection's time limits, and each request stream runs as a
// coroutine of its own through the same steps as an HTTP/1.1 request. All
// of them run on the connection's event loop, so nothing here is locked.
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "config/configuration.h"
#include "pipeline/answers.h"
#include "pipeline/exchange.h"
#include "proxy/access_record.h"
#include "proxy/admission.h"
#include "proxy/block_page.h"
#include "proxy/body_source.h"
#include "proxy/header_rewriter.h"
#include "proxy/response_filter.h"
#include "proxy/transport.h"
#include "report/attack.h"
#include "report/log_manager.h"
#include "report/metrics.h"
#include "report/statistics.h"
#include "runtime/offload.h"
#include "screen/check_request.h"
#include "screen/checks.h"
#include "server/h2_session.h"
#include "server/http_server.h"
#include "server/kova.h"
#include "server/lifecycle.h"
#include "util/address_set.h"
#include "util/helpers.h"
#include "util/url.h"

namespace kova {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using SslStream = beast::ssl_stream<tcp::socket>;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr size_t kReadChunk = 16 * 1024;
// Bytes of frames the writer takes from the session at once. One write must
// end within the write limit, so this sets the slowest reader served
// (6.4 KB/s).
constexpr size_t kWriteBatch = 64 * 1024;
// What is read and dropped of a body that nobody reads before its stream is
// answered, as an HTTP/1.1 connection lingers before it closes.
constexpr size_t kLingerBytes = 16u << 20;
constexpr std::chrono::seconds kLingerTime{2};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The answer's fields as HTTP/2 carries them: names in lower case, and
// none of the fields that only mean something to one HTTP/1.1 connection.
std::vector<std::pair<std::string, std::string>> answerFields(const http::fields& h, const LargeFields& large) {
  std::vector<std::string> named;  // fields a Connection field names
  for (auto it = h.find(http::field::connection); it != h.end() && it->name() == http::field::connection; ++it) {
    std::string_view v = it->value();
    size_t at = 0;
    while (at <= v.size()) {
      size_t comma = v.find(',', at);
      if (comma == std::string_view::npos) comma = v.size();
      std::string_view token = v.substr(at, comma - at);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) named.push_back(lower(token));
      at = comma + 1;
    }
  }
  const auto dropped = [&named](const std::string& name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
           name == "upgrade" || name == "te" || std::find(named.begin(), named.end(), name) != named.end();
  };
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(std::distance(h.begin(), h.end()) + large.size());
  for (const auto& f : h) {
    std::string name = lower(f.name_string());
    if (!dropped(name)) out.emplace_back(std::move(name), std::string(f.value()));
  }
  for (const auto& [n, v] : large) {
    std::string name = lower(n);
    if (!dropped(name)) out.emplace_back(std::move(name), v);
  }
  return out;
}

}  // namespace

// A request stream as the connection keeps it.
struct H2Stream {
  explicit H2Stream(const net::any_io_executor& ex) : signal(ex, SteadyTime::max()) {}
  int32_t id = 0;
  std::string body;  // received and not yet read
  size_t bodyPos = 0;
  bool ended = false;     // the client sent all of its body
  bool closed = false;    // reset by either side, or the connection ended
  bool answered = false;  // the answer's head was submitted
  // Calls the backend exchange off when the client resets the stream.
  ClientWatch watch;
  // Woken (cancelled) when body arrives, room opens or the stream closes.
  net::steady_timer signal;
  size_t available() const { return body.size() - bodyPos; }
};

class H2Connection final : public H2Session::Events, public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(HTTPServer& server, SslStream stream, std::string remoteAddr, const H2Limits& limits)
      : server_(server),
        stream_(std::move(stream)),
        remote_(std::move(remoteAddr)),
        session_(limits, *this),
        wake_(stream_.get_executor(), SteadyTime::max()),
        readRoom_(stream_.get_executor(), SteadyTime::max()),
        tick_(stream_.get_executor()),
        maxRunning_(limits.maxStreams) {
    client_.remoteAddr = remote_;
  }

  net::awaitable<void> Run();

  void OnRequest(H2Request&& req) override;
  void OnBody(int32_t id, std::string_view data) override;
  void OnBodyEnd(int32_t id) override;
  void OnStreamClose(int32_t id, uint32_t code) override;
  void OnWritable(int32_t id) override;

  // The request side's view of a stream.
  // Waits until the stream's signal is woken or t passes; false at t.
  net::awaitable<bool> waitSignal(H2Stream& st, SteadyTime t);
  // Takes up to cap body bytes; 0 at the end. An error when the stream is
  // gone or the client went quiet for the read limit.
  net::awaitable<Result<size_t>> readBody(H2Stream& st, char* buf, size_t cap);
  void informational(H2Stream& st, unsigned status) {
    session_.Informational(st.id, status);
    wakeWriter();
  }
  // Writes an answer's head and body to the stream; false when it broke off.
  net::awaitable<bool> respond(H2Stream& st, ProxyResponse& res, bool headRequest);
  void wakeWriter() {
    wakePending_ = true;
    wake_.cancel();
  }

 private:
  net::awaitable<void> reader();
  net::awaitable<void> writer();
  net::awaitable<void> watchdog();
  net::awaitable<void> serveStream(std::shared_ptr<H2Stream> st, H2Request req);
  net::awaitable<bool> write(H2Stream& st, std::string_view data);
  net::awaitable<void> drain(H2Stream& st);
  void noteRefusal(RefusalKind kind, std::string_view clientIP = {}) const;
  void ended();

  HTTPServer& server_;
  // Owned here: the stream coroutines that outlive the connection (a
  // backend still answering) find it closed, never destroyed.
  SslStream stream_;
  std::string remote_;
  ClientConnection client_;
  H2Session session_;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;
  net::steady_timer wake_;  // the writer waits on it
  bool wakePending_ = false;
  net::steady_timer readRoom_;  // the reader waits on it while the client does not read
  net::steady_timer tick_;
  size_t unsent_ = 0;  // framed bytes the writer holds and has not written
  bool readerDone_ = false;
  bool done_ = false;
  bool shutdownSent_ = false;
  bool writing_ = false;
  size_t bytesRead_ = 0;
  unsigned running_ = 0;  // exchanges in progress, reset streams' included
  unsigned maxRunning_;
  SteadyTime started_ = std::chrono::steady_clock::now();
  SteadyTime lastActive_ = started_;
  SteadyTime writeSince_{};
  SteadyTime blockSince_{};
};

class H2BodySource final : public BodySource {
 public:
  H2BodySource(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> st, std::string prefix)
      : conn_(std::move(conn)), st_(std::move(st)), prefix_(std::move(prefix)) {}
  net::awaitable<Result<size_t>> Read(char* buf, size_t cap) override {
    if (sent_ < prefix_.size()) {
      const size_t n = std::min(cap, prefix_.size() - sent_);
      std::memcpy(buf, prefix_.data() + sent_, n);
      sent_ += n;
      co_return n;
    }
    auto got = co_await conn_->readBody(*st_, buf, cap);
    if (got && *got == 0) done_ = true;
    co_return got;
  }
  bool done() const { return done_; }

 private:
  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2Stream> st_;
  std::string prefix_;
  size_t sent_ = 0;
  bool done_ = false;
};

void H2Connection::OnRequest(H2Request&& req) {
  // A stream the client reset is closed for the session at once, while its
  // exchange may still wait on the backend: the cap on streams holds for
  // the exchanges too, or resets would buy unbounded backend work
  // (CVE-2023-44487).
  if (running_ >= maxRunning_) {
    session_.Reset(req.stream, NGHTTP2_REFUSED_STREAM);
    return;
  }
  ++running_;
  auto st = std::make_shared<H2Stream>(stream_.get_executor());
  st->id = req.stream;
  streams_[st->id] = st;
  net::co_spawn(stream_.get_executor(), serveStream(st, std::move(req)),
                [self = shared_from_this()](std::exception_ptr e) {
                  if (!e) return;
                  try {
                    std::rethrow_exception(e);
                  } catch (const std::exception& ex) {
                    DefaultLog().Printf("ERR: HTTP/2 stream from {}: {}", self->remote_, ex.what());
                  }
                });
}

void H2Connection::OnBody(int32_t id, std::string_view data) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  H2Stream& st = *it->second;
  if (st.bodyPos > 0 && st.bodyPos == st.body.size()) {
    st.body.clear();
    st.bodyPos = 0;
  }
  st.body.append(data);
  st.signal.cancel();
}

void H2Connection::OnBodyEnd(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second->ended = true;
  it->second->signal.cancel();
}

void H2Connection::OnStreamClose(int32_t id, uint32_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Reset before its answer was whole: nobody waits for what the backend
  // still works on.
  if (code != NGHTTP2_NO_ERROR || !it->second->answered) it->second->watch.Cancel();
  it->second->closed = true;
  it->second->signal.cancel();
  streams_.erase(it);
}

void H2Connection::OnWritable(int32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second->signal.cancel();
}

net::awaitable<bool> H2Connection::waitSignal(H2Stream& st, SteadyTime t) {
  st.signal.expires_at(t);
  auto [ec] = co_await st.signal.async_wait(kTuple);
  co_return ec == net::error::operation_aborted || std::chrono::steady_clock::now() < t;
}

net::awaitable<Result<size_t>> H2Connection::readBody(H2Stream& st, char* buf, size_t cap) {
  for (;;) {
    if (st.available() > 0) {
      const size_t n = std::min(cap, st.available());
      std::memcpy(buf, st.body.data() + st.bodyPos, n);
      st.bodyPos += n;
      if (st.bodyPos == st.body.size()) {
        st.body.clear();
        st.bodyPos = 0;
      }
      // Handed on: the client may send as much again.
      session_.Consumed(st.id, n);
      wakeWriter();
      co_return n;
    }
    if (st.ended) co_return size_t{0};
    if (st.closed || done_) co_return Error("client body: stream reset");
    if (!co_await waitSignal(st, std::chrono::steady_clock::now() + kReadTimeout) && st.available() == 0 && !st.ended &&
        !st.closed)
      co_return Error("client body: timeout");
  }
}

void H2Connection::noteRefusal(RefusalKind kind, std::string_view clientIP) const {
  const auto cfg = server_.kova_.Config();
  if (!cfg->abuse->ban) return;
  if (const auto client = AbuseClientAddress(PeerAddress(remote_), clientIP, *cfg->trustedProxies))
    Admission::Default().Refused(*cfg->abuse, *client, kind);
}

net::awaitable<bool> H2Connection::write(H2Stream& st, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    if (st.closed || done_) co_return false;
    const size_t n = std::min(data.size() - off, H2Session::kOutputHigh);
    session_.Write(st.id, data.substr(off, n));
    off += n;
    wakeWriter();
    // The client's window and the socket set the pace: at most the high
    // mark waits here per stream.
    while (!st.closed && !done_ && session_.Buffered(st.id) >= H2Session::kOutputHigh) {
      const SteadyTime by = std::chrono::steady_clock::now() + kWriteTimeout;
      if (!co_await waitSignal(st, by) && session_.Buffered(st.id) >= H2Session::kOutputHigh) {
        session_.Reset(st.id, NGHTTP2_CANCEL);
        wakeWriter();
        co_return false;
      }
    }
  }
  co_return !st.closed && !done_;
}

net::awaitable<void> H2Connection::drain(H2Stream& st) {
  const SteadyTime until = std::chrono::steady_clock::now() + kLingerTime;
  size_t dropped = 0;
  while (!st.ended && !st.closed && !done_ && dropped < kLingerBytes) {
    if (st.available() > 0) {
      const size_t n = st.available();
      st.body.clear();
      st.bodyPos = 0;
      dropped += n;
      session_.Consumed(st.id, n);
      wakeWriter();
      continue;
    }
    if (!co_await waitSignal(st, until) && std::chrono::steady_clock::now() >= until) break;
  }
}

net::awaitable<bool> H2Connection::respond(H2Stream& st, ProxyResponse& res, bool headRequest) {
  if (res.clientGone || st.closed) co_return false;
  // The rest of a body nobody reads is taken and dropped first, within
  // bounds: a client still uploading when its answer comes may take the
  // reset that follows a complete answer as a failure (curl does), and
  // one that finished gets its answer without one.
  if (!st.ended) co_await drain(st);
  if (st.closed) co_return false;
  auto& msg = res.msg;
  AddFields(msg.base(), res.added);
  res.added = 0;
  const auto fields = answerFields(msg.base(), res.largeFields);
  const bool withBody = !headRequest && !res.bodyless && (res.relay || !msg.body().empty());
  if (!session_.Respond(st.id, msg.result_int(), fields, withBody)) co_return false;
  st.answered = true;
  wakeWriter();
  if (!withBody) co_return true;
  if (!co_await write(st, msg.body())) co_return false;
  res.bodyBytes = msg.body().size();
  if (res.relay) {
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    for (;;) {
      auto got = co_await res.relay->ReadBody(buf.get(), kReadChunk, std::chrono::steady_clock::now() + kWriteTimeout);
      if (!got) {
        if (!st.closed) DefaultLog().Printf("BACKEND RESPONSE: {} -- {}\n", got.error().text(), res.url);
        // Never passed off as a complete answer.
        session_.Reset(st.id, NGHTTP2_INTERNAL_ERROR);
        wakeWriter();
        co_return false;
      }
      if (*got == 0) break;
      if (!co_await write(st, std::string_view(buf.get(), *got))) {
        logClientGone(res.url);
        co_return false;
      }
      res.bodyBytes += *got;
    }
  }
  session_.End(st.id);
  wakeWriter();
  co_return true;
}

// The body of a stream as the exchange asks for it.
class H2Body final : public RequestBody {
 public:
  H2Body(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> st, bool expect100)
      : conn_(std::move(conn)), st_(std::move(st)), expect100_(expect100) {}

  net::awaitable<BodyRead> ReadAll(size_t cap, MemoryLease& lease, std::string& out) override {
    askContinue();
    char buf[16 * 1024];
    while (out.size() <= cap) {
      const size_t room = std::min(sizeof buf, cap + 1 - out.size());
      if (out.size() + room > lease.bytes()) {
        const SteadyTime by = std::chrono::steady_clock::now() + kExpensiveAdmitWait;
        MemoryLease more = co_await AcquireBodyMemory(out.size() + room - lease.bytes(), by);
        if (!more) co_return BodyRead::busy;
        lease.Absorb(std::move(more));
      }
      auto n = co_await conn_->readBody(*st_, buf, room);
      if (!n) co_return failure();
      if (*n == 0) co_return BodyRead::whole;
      out.append(buf, *n);
    }
    co_return BodyRead::cut;
  }

  net::awaitable<BodyRead> Prefetch(size_t n, std::string& out) override {
    // A client that waits for 100 Continue is not asked before the checks.
    if (expect100_) co_return BodyRead::cut;
    char buf[16 * 1024];
    while (out.size() <= n) {
      auto got = co_await conn_->readBody(*st_, buf, std::min(sizeof buf, n + 1 - out.size()));
      if (!got) co_return failure();
      if (*got == 0) co_return BodyRead::whole;
      out.append(buf, *got);
    }
    co_return BodyRead::cut;
  }

  BodySource* Rest(std::string prefix) override {
    askContinue();
    rest_.emplace(conn_, st_, std::move(prefix));
    return &*rest_;
  }
  bool Done() const override { return rest_ && rest_->done(); }
  bool Malformed() const override { return false; }  // the session resets a stream that breaks its framing

 private:
  void askContinue() {
    if (!expect100_) return;
    expect100_ = false;
    conn_->informational(*st_, 100);
  }
  // A stream that was reset has no one to answer; one that went quiet gets 408.
  BodyRead failure() const { return st_->closed ? BodyRead::failed : BodyRead::late; }

  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2Stream> st_;
  bool expect100_;
  std::optional<H2BodySource> rest_;
};

// Writes the exchange's answer on the stream.
class H2Sink final : public ResponseSink {
 public:
  H2Sink(H2Connection& conn, H2Stream& st, bool head) : conn_(conn), st_(st), head_(head) {}
  net::awaitable<Written> Write(ProxyResponse& res, bool) override {
    co_return co_await conn_.respond(st_, res, head_) ? Written::Ok : Written::Failed;
  }
  // HTTP/2 carries no Upgrade: no handshake of it becomes a tunnel.
  net::awaitable<void> Tunnel(BackendConn&, const TunnelLimits&, std::string) override { co_return; }

 private:
  H2Connection& conn_;
  H2Stream& st_;
  bool head_;
};

net::awaitable<void> H2Connection::serveStream(std::shared_ptr<H2Stream> st, H2Request req) {
  auto self = shared_from_this();
  struct Running {
    unsigned& n;
    ~Running() { --n; }
  } running{running_};
  const metrics::RequestGuard inFlight;
  const SteadyTime start = std::chrono::steady_clock::now();
  const auto answerPlain = [&](http::status status, std::string_view text) -> net::awaitable<void> {
    ProxyResponse res;
    res.msg = PlainError(status, text);
    res.msg.keep_alive(true);
    res.msg.erase(http::field::connection);
    res.msg.set(http::field::date, HttpDate());
    metrics::Default().requests.Count(server_.kova_.ListenAddr, req.head.host, res.msg.result_int());
    co_await respond(*st, res, false);
    Request bad;  // what could be read of it, for the access record
    bad.Method = req.head.method;
    bad.RequestURI = req.head.target;
    bad.RemoteAddr = remote_;
    bad.TLS = true;
    LogAccess(*server_.kova_.Config(), bad, req.head.host, 20, start,
              {static_cast<int>(res.msg.result_int()), res.bodyBytes, AccessVerdict::Refuse, std::nullopt});
  };

  if (req.status != H2Request::Status::ok) {
    if (req.status == H2Request::Status::bad) noteRefusal(RefusalKind::BadRequest);
    co_await answerPlain(req.status == H2Request::Status::tooLarge ? http::status::request_header_fields_too_large
                                                                   : http::status::bad_request,
                         req.status == H2Request::Status::tooLarge ? "Request Header Fields Too Large" : "Bad Request");
    co_return;
  }
  RequestHead& head = req.head;
  std::string path;
  {
    auto decoded = PathUnescape(head.rawPath);
    if (!decoded.ok()) {
      noteRefusal(RefusalKind::BadRequest);
      co_await answerPlain(http::status::bad_request, "Bad Request");
      co_return;
    }
    path = std::move(*decoded);
  }

  // One snapshot for the whole request, as for HTTP/1.1.
  Exchange x(server_.settings_, server_.transport_, server_.kova_.Config(), client_);
  FrontRequest& in = x.request();
  ProxyRequest& pr = in.proxy;
  Request& r = pr.req;
  r.Method = std::move(head.method);
  r.RequestURI = std::move(head.target);
  r.RemoteAddr = remote_;
  r.TLS = true;
  r.Scheme = "https";
  r.Path = std::move(path);
  pr.hostHeader = std::move(head.host);
  r.Header = std::move(head.fields);
  r.Header.Del("Host");
  if (const auto& trusted = *x.config().trustedProxies; !trusted.empty()) {
    std::string peerHost, port;
    if (!SplitHostPort(r.RemoteAddr, peerHost, port)) peerHost = r.RemoteAddr;
    r.ClientIP = ForwardedClient(r.Header, peerHost, trusted);
  }
  r.RawQuery = std::move(head.rawQuery);
  pr.rawPath = std::move(head.rawPath);
  pr.start = start;
  in.chunked = head.chunked;
  in.declaredLength = head.contentLength;
  r.ContentLength = head.chunked ? -1 : static_cast<int64_t>(head.contentLength.value_or(0));
  // The request's meaning is HTTP/1.1's; streams end, the connection stays.
  in.version = 11;
  in.http2 = true;
  in.keepAlive = !Draining();
  const bool expect100 = EqualFold(r.Header.Get("Expect"), "100-continue");
  r.Header.Del("Expect");
  std::optional<H2Body> body;
  if (!req.endStream) {
    body.emplace(self, st, expect100);
    in.body = &*body;
  }
  in.watch = &st->watch;
  H2Sink sink(*this, *st, r.Method == "HEAD");
  // An answer that would have closed an HTTP/1.1 connection (a banned
  // client, a server too busy) ends this one gracefully: the streams in
  // flight finish, new ones go elsewhere.
  // A stream the client reset ends only itself.
  if (co_await x.Run(sink) == After::close && !st->watch.gone() && !shutdownSent_) {
    shutdownSent_ = true;
    session_.Shutdown();
    wakeWriter();
  }
  // An answer the exchange could not give (the stream went away) leaves
  // nothing open: the stream is reset if it still stands.
  if (!st->closed && !st->answered) {
    session_.Reset(st->id, NGHTTP2_CANCEL);
    wakeWriter();
  }
}

net::awaitable<void> H2Connection::reader() {
  auto self = shared_from_this();
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  while (!done_) {
    // A client that does not read its answers is not read either.
    while (unsent_ > 4 * kWriteBatch && !done_) {
      readRoom_.expires_at(SteadyTime::max());
      co_await readRoom_.async_wait(kTuple);
    }
    if (done_) break;
    auto [ec, n] = co_await stream_.async_read_some(net::buffer(buf.get(), kReadChunk), kTuple);
    if (ec) break;
    bytesRead_ += n;
    lastActive_ = std::chrono::steady_clock::now();
    const bool more = session_.Receive(std::string_view(buf.get(), n), lastActive_);
    if (session_.InHeaderBlock()) {
      if (blockSince_ == SteadyTime{}) blockSince_ = lastActive_;
    } else {
      blockSince_ = {};
    }
    wakeWriter();
    if (!more) {
      if (!session_.Reason().empty()) {
        DefaultLog().Printf("HTTP/2 connection from {} ended: {}", remote_, session_.Reason());
        noteRefusal(RefusalKind::BadRequest);
      }
      break;
    }
  }
  readerDone_ = true;
  wakeWriter();
}

net::awaitable<void> H2Connection::writer() {
  std::string out;
  for (;;) {
    out.clear();
    session_.Send(out, kWriteBatch);
    if (!out.empty()) {
      unsent_ = out.size();
      writing_ = true;
      writeSince_ = std::chrono::steady_clock::now();
      auto [ec, n] = co_await net::async_write(stream_, net::buffer(out), kTuple);
      writing_ = false;
      unsent_ = 0;
      readRoom_.cancel();
      if (ec) break;
      continue;
    }
    if (session_.Finished() || readerDone_) break;
    if (!wakePending_) {
      wake_.expires_at(SteadyTime::max());
      co_await wake_.async_wait(kTuple);
    }
    wakePending_ = false;
  }
}

net::awaitable<void> H2Connection::watchdog() {
  auto self = shared_from_this();
  while (!done_) {
    tick_.expires_after(std::chrono::seconds(1));
    co_await tick_.async_wait(kTuple);
    if (done_) break;
    const SteadyTime now = std::chrono::steady_clock::now();
    beast::error_code ec;
    // The connection preface and the client's SETTINGS come within the
    // read limit, as a request head must.
    constexpr size_t kPrefaceBytes = 24 + 9;
    const bool stalled = (bytesRead_ < kPrefaceBytes && now - started_ > kReadTimeout) ||
                         (blockSince_ != SteadyTime{} && now - blockSince_ > kReadTimeout) ||
                         (writing_ && now - writeSince_ > kWriteTimeout);
    if (stalled) {
      beast::get_lowest_layer(stream_).close(ec);
      break;
    }
    if (session_.OpenStreams() > 0) lastActive_ = now;
    if ((Draining() || now - lastActive_ > kIdleTimeout) && !shutdownSent_) {
      shutdownSent_ = true;
      session_.Shutdown();
      wakeWriter();
    }
  }
}

void H2Connection::ended() {
  done_ = true;
  for (auto& [id, st] : streams_) {
    st->watch.Cancel();
    st->closed = true;
    st->signal.cancel();
  }
  streams_.clear();
  wake_.cancel();
  readRoom_.cancel();
  tick_.cancel();
}

net::awaitable<void> H2Connection::Run() {
  auto self = shared_from_this();
  net::co_spawn(stream_.get_executor(), reader(), net::detached);
  net::co_spawn(stream_.get_executor(), watchdog(), net::detached);
  try {
    co_await writer();
  } catch (const std::exception& e) {
    DefaultLog().Printf("ERR: HTTP/2 connection from {}: {}", remote_, e.what());
  }
  ended();
  beast::error_code ec;
  beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ec);
  beast::get_lowest_layer(stream_).close(ec);
}

net::awaitable<void> HTTPServer::serveH2(SslStream stream, std::string remoteAddr) {
  const metrics::ConnectionGuard connection;
  H2Limits limits;
  limits.headerListSize = settings_.headerLimit;
  limits.fieldLimit = settings_.fieldLimit;
  auto conn = std::make_shared<H2Connection>(*this, std::move(stream), std::move(remoteAddr), limits);
  co_await conn->Run();
}

}  // namespace kova
