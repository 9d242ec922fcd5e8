#include "server/http_server.h"

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "config/configuration.h"
#include "pipeline/answers.h"
#include "pipeline/exchange.h"
#include "proxy/access_record.h"
#include "proxy/admission.h"
#include "proxy/body_source.h"
#include "proxy/lazy_deadline.h"
#include "proxy/response_writer.h"
#include "proxy/stream_io.h"
#include "proxy/transport.h"
#include "proxy/websocket_relay.h"
#include "report/log_manager.h"
#include "report/metrics.h"
#include "runtime/offload.h"
#include "server/idle_connections.h"
#include "server/kova.h"
#include "server/lifecycle.h"
#include "server/over_cap.h"
#include "server/request_head.h"
#include "server/tls_settings.h"
#include "util/address_set.h"
#include "util/helpers.h"
#include "util/url.h"

namespace kova {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr size_t kRelayChunk = 16 * 1024;
// How long a declared body may take to start once its head is read: a head
// that announces a body it never sends holds a connection this long, not
// the whole read timeout, and is answered 408.
constexpr std::chrono::seconds kBodyStartTimeout{2};

std::atomic<unsigned> eventLoops{0};

unsigned workerCount() {
  const unsigned set = eventLoops.load();
  return set > 0 ? set : AllowedCores();
}

template <class Stream>
auto& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

enum class HeadStatus { ok, bad, tooLarge, gone };

// Reads one request head into h. Empty lines before the request line are
// dropped; a head longer than limit, or with more than fields field lines,
// is tooLarge whatever its contents.
template <class Stream>
net::awaitable<HeadStatus> readHead(Stream& s, beast::flat_buffer& b, size_t limit, size_t fields, RequestHead& h) {
  for (;;) {
    std::string_view data(static_cast<const char*>(b.data().data()), b.size());
    const HeadSpan span = FindHeadEnd(data);
    if (span.skip > 0) {
      b.consume(span.skip);
      data = std::string_view(static_cast<const char*>(b.data().data()), b.size());
    }
    if (span.end != std::string_view::npos) {
      if (span.end > limit) co_return HeadStatus::tooLarge;
      if (FieldLineCount(data.substr(0, span.end)) > fields) co_return HeadStatus::tooLarge;
      auto parsed = ParseRequestHead(data.substr(0, span.end));
      if (!parsed) {
        ReadRequestLine(data.substr(0, span.end), h);  // for the access record
        b.consume(span.end);
        co_return HeadStatus::bad;
      }
      b.consume(span.end);
      h = std::move(*parsed);
      co_return HeadStatus::ok;
    }
    if (data.size() >= limit) co_return HeadStatus::tooLarge;
    // Grow the reads with the head, so a large head costs few scans.
    const size_t want = std::min(std::max<size_t>(16 * 1024, b.size()), b.max_size() - b.size());
    if (want == 0) co_return HeadStatus::tooLarge;
    auto [ec, n] = co_await s.async_read_some(b.prepare(want), kTuple);
    if (ec) co_return HeadStatus::gone;
    b.commit(n);
  }
}

using BodyStatus = BodyRead;

// A framing error in the body (a bad chunk line, or a chunk line or trailer
// too long to hold), as opposed to a client that went quiet or away.
bool isMalformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_buffer;
}

// Reads the body into out, at most cap + 1 bytes: a body longer than cap is
// cut there, so the checks see that it is too long and the rest stays unread.
// declared: the Content-Length, when the body has one, so that a short body
// does not cost a large buffer. With a lease, the room for each step is
// taken from the allowance for held bodies before it is read (waiting up to
// kExpensiveAdmitWait for it, within readBy): a body costs the allowance what
// has arrived, never what its head declares; busy when it stays spent.
template <class Stream>
net::awaitable<BodyStatus> readBody(Stream& s, beast::flat_buffer& b, RequestBodyParser& p, size_t cap,
                                    std::optional<uint64_t> declared, std::string& out, MemoryLease* lease = nullptr,
                                    SteadyTime readBy = SteadyTime::max()) {
  constexpr size_t kStep = 64 * 1024;
  while (!p.is_done()) {
    if (out.size() > cap) co_return BodyStatus::cut;
    const size_t len = out.size();
    size_t room = std::min(kStep, cap + 1 - len);
    if (declared && *declared > len) room = std::min<uint64_t>(room, *declared - len);
    if (lease != nullptr && len + room > lease->bytes()) {
      const size_t more = len + room - lease->bytes();
      const SteadyTime by = std::min(std::chrono::steady_clock::now() + kExpensiveAdmitWait, readBy);
      MemoryLease got = co_await AcquireBodyMemory(more, by);
      if (!got) co_return BodyStatus::busy;
      lease->Absorb(std::move(got));
    }
    out.resize(len + room);
    p.SetOutput(out.data() + len, room);
    p.eager(true);
    auto ec = co_await ReadParsed(s, b, p, MessageDone<true>);
    out.resize(len + p.Got());
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return isMalformed(ec) ? BodyStatus::malformed : BodyStatus::failed;
  }
  co_return BodyStatus::whole;
}

// Waits for the first bytes of a body the buffer does not hold yet, up to
// limit, and adds them to the buffer: false when none came (the client
// declared a body it does not send). The connection stays open, so that
// the client can be told. A read that fails counts as a start: the body's
// own read then meets the failure.
template <class Stream>
net::awaitable<bool> bodyStarts(Stream& s, beast::flat_buffer& b, std::chrono::steady_clock::duration limit) {
  using namespace net::experimental::awaitable_operators;
  if (b.size() > 0) co_return true;
  net::steady_timer timer(s.get_executor(), limit);
  auto first = co_await (s.async_read_some(b.prepare(4096), kTuple) || timer.async_wait(kTuple));
  if (first.index() != 0) co_return false;
  b.commit(std::get<1>(std::get<0>(first)));
  co_return true;
}

// A Content-Length body of at most cap bytes that the buffer holds whole
// (it came with the head) is taken from it as it is, into out.
bool takeBufferedBody(beast::flat_buffer& b, const RequestHead& head, size_t cap, std::string& out) {
  if (head.chunked || !head.contentLength || *head.contentLength > cap || *head.contentLength > b.size()) return false;
  const auto n = static_cast<size_t>(*head.contentLength);
  out.assign(static_cast<const char*>(b.data().data()), n);
  b.consume(n);
  return true;
}

// The body of a request still on the wire, pulled by the backend client.
template <class Stream>
class ParserBodySource final : public BodySource {
 public:
  // prefix: the first bytes of the body, already read.
  ParserBodySource(Stream& s, LazyDeadline& limit, beast::flat_buffer& b, RequestBodyParser& p, bool expect100,
                   SteadyTime deadline, std::string prefix)
      : s_(s), limit_(limit), b_(b), p_(p), expect100_(expect100), deadline_(deadline), prefix_(std::move(prefix)) {}

  net::awaitable<Result<size_t>> Read(char* buf, size_t cap) override {
    if (failed_) co_return Error("client body: read failed");
    if (sent_ < prefix_.size()) {
      const size_t n = std::min(cap, prefix_.size() - sent_);
      std::memcpy(buf, prefix_.data() + sent_, n);
      sent_ += n;
      co_return n;
    }
    if (p_.is_done()) co_return size_t{0};
    if (expect100_) {
      expect100_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      limit_.Set(deadline_);
      auto [ec, n] = co_await net::async_write(s_, net::buffer(kContinue.data(), kContinue.size()), kTuple);
      if (ec) {
        failed_ = true;
        co_return Error("client body: " + ec.message());
      }
    }
    for (;;) {
      p_.SetOutput(buf, cap);
      limit_.Set(deadline_);
      p_.eager(true);
      auto ec = co_await ReadParsed(s_, b_, p_, MessageDone<true>);
      limit_.Clear();  // the backend may be slow to take what was read
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        malformed_ = isMalformed(ec);
        co_return Error("client body: " + ec.message());
      }
      size_t got = p_.Got();
      if (got > 0) co_return got;
      if (p_.is_done()) co_return size_t{0};
    }
  }

  bool done() const { return !failed_ && p_.is_done(); }
  bool malformed() const { return malformed_; }

 private:
  Stream& s_;
  LazyDeadline& limit_;
  beast::flat_buffer& b_;
  RequestBodyParser& p_;
  bool expect100_;
  bool failed_ = false;
  bool malformed_ = false;
  SteadyTime deadline_;
  std::string prefix_;
  size_t sent_ = 0;
};

// Reads and drops what the client still sends, so that it sees our answer
// instead of a reset; bounded in time and bytes.
template <class Stream>
net::awaitable<void> lingerClose(Stream& s, LazyDeadline& limit) {
  beast::error_code ec;
  lowest(s).shutdown(tcp::socket::shutdown_send, ec);
  limit.Set(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  std::unique_ptr<char[]> buf(new char[kRelayChunk]);
  size_t total = 0;
  while (total < (16u << 20)) {
    auto [rec, n] = co_await s.async_read_some(net::buffer(buf.get(), kRelayChunk), kTuple);
    if (rec) break;
    total += n;
  }
  lowest(s).close(ec);
}

// A request body on an HTTP/1.1 connection: Content-Length or chunked,
// framed by a parser that sees only the framing the head was checked to
// have. A body that came whole with its head needs no parser: it is set up
// on first use.
template <class Stream>
class H1Body final : public RequestBody {
 public:
  struct Limits {
    SteadyTime start, readBy, writeBy;
  };
  H1Body(Stream& s, beast::flat_buffer& b, LazyDeadline& deadline, const RequestHead& head, bool expect100,
         Limits limits)
      : s_(s), b_(b), deadline_(deadline), head_(head), expect100_(expect100), limits_(limits) {}

  net::awaitable<BodyRead> ReadAll(size_t cap, MemoryLease& lease, std::string& out) override {
    if (expect100_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      deadline_.Set(limits_.writeBy);
      co_await net::async_write(s_, net::buffer(kContinue.data(), kContinue.size()), kTuple);
    }
    BodyRead bs = BodyRead::whole;
    if (head_.contentLength && *head_.contentLength <= cap && *head_.contentLength <= b_.size()) {
      lease =
          co_await AcquireBodyMemory(static_cast<size_t>(*head_.contentLength), limits_.start + kExpensiveAdmitWait);
      bs = lease && takeBufferedBody(b_, head_, cap, out) ? BodyRead::whole : BodyRead::busy;
    } else if (!co_await bodyStarts(s_, b_, startLimit())) {
      bs = BodyRead::late;
    } else {
      deadline_.Set(limits_.readBy);
      bs = frame() ? co_await readBody(s_, b_, parser_, cap, head_.contentLength, out, &lease, limits_.readBy)
                   : BodyRead::malformed;
    }
    deadline_.Clear();
    co_return bs;
  }

  net::awaitable<BodyRead> Prefetch(size_t n, std::string& out) override {
    BodyRead bs = BodyRead::cut;
    if (!expect100_ && takeBufferedBody(b_, head_, n, out)) {
      bs = BodyRead::whole;
    } else if (!frame()) {
      bs = BodyRead::malformed;
    } else if (!expect100_) {
      if (!co_await bodyStarts(s_, b_, startLimit())) {
        bs = BodyRead::late;
      } else {
        deadline_.Set(limits_.readBy);
        bs = co_await readBody(s_, b_, parser_, n, head_.contentLength, out);
      }
    }
    deadline_.Clear();
    co_return bs;
  }

  BodySource* Rest(std::string prefix) override {
    rest_.emplace(s_, deadline_, b_, parser_, expect100_, limits_.readBy, std::move(prefix));
    return &*rest_;
  }
  bool Done() const override { return rest_ && rest_->done(); }
  bool Malformed() const override { return rest_ && rest_->malformed(); }

 private:
  bool frame() {
    if (!framed_) {
      const std::string framing = FramingHead(head_);
      beast::error_code ec;
      parser_.put(net::buffer(framing), ec);
      framed_ = !ec && parser_.is_header_done();
    }
    return framed_;
  }
  std::chrono::steady_clock::duration startLimit() const {
    return std::min<std::chrono::steady_clock::duration>(kBodyStartTimeout, limits_.readBy - limits_.start);
  }

  Stream& s_;
  beast::flat_buffer& b_;
  LazyDeadline& deadline_;
  const RequestHead& head_;
  bool expect100_;
  Limits limits_;
  RequestBodyParser parser_;
  bool framed_ = false;
  std::optional<ParserBodySource<Stream>> rest_;
};

// Writes answers as HTTP/1.x: the connection's fields, then the message or
// the relay; a WebSocket tunnel over the same stream.
template <class Stream>
class H1Sink final : public ResponseSink {
 public:
  H1Sink(Stream& s, beast::flat_buffer& b, LazyDeadline& deadline, unsigned version, bool head, SteadyTime writeBy)
      : s_(s), b_(b), deadline_(deadline), version_(version), head_(head), writeBy_(writeBy) {}

  net::awaitable<Written> Write(ProxyResponse& res, bool keepAlive) override {
    auto& msg = res.msg;
    if (!res.tunnel) {
      msg.keep_alive(keepAlive && msg.keep_alive());
      if (!keepAlive) msg.keep_alive(false);
    }
    const bool close = !msg.keep_alive();
    // HTTP/1.0 closes unless told otherwise: a connection kept says so.
    if (!close && version_ == 10 && !res.tunnel) msg.set(http::field::connection, "keep-alive");
    const Written written = co_await WriteResponse(s_, res, {version_, head_, writeBy_, &deadline_});
    co_return written == Written::Ok&& close && !res.tunnel ? Written::Close : written;
  }

  net::awaitable<void> Tunnel(BackendConn& backend, const TunnelLimits& limits, std::string url) override {
    co_await RelayWebSocket(s_, b_, backend, deadline_, limits, std::move(url));
  }

 private:
  Stream& s_;
  beast::flat_buffer& b_;
  LazyDeadline& deadline_;
  unsigned version_;
  bool head_;
  SteadyTime writeBy_;
};

}  // namespace

namespace {

// One io_context per worker thread, each run by that thread alone: handlers
// of one connection never hop threads, and the contexts need no locking.
std::vector<std::unique_ptr<net::io_context>>& contexts() {
  static std::vector<std::unique_ptr<net::io_context>> all = [] {
    std::vector<std::unique_ptr<net::io_context>> v;
    for (unsigned i = 0; i < workerCount(); ++i) v.push_back(std::make_unique<net::io_context>(1));
    return v;
  }();
  return all;
}

}  // namespace

void SetEventLoops(unsigned n) { eventLoops.store(std::min(n, 1024u)); }

net::io_context& SharedIoContext() { return *contexts().front(); }

net::io_context& NextIoContext() {
  static std::atomic<unsigned> next{0};
  auto& all = contexts();
  return *all[next.fetch_add(1, std::memory_order_relaxed) % all.size()];
}

void EnsureServerThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    unsigned index = 0;
    for (auto& ctx : contexts()) {
      net::io_context& ioc = *ctx;
      static std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
      guards.push_back(net::make_work_guard(ioc));
      std::thread([&ioc, index] {
        // Named for top -H and perf: "kova-loop-0", "kova-loop-1", ...
        pthread_setname_np(pthread_self(), fmt::format("kova-loop-{}", index).c_str());
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            DefaultLog().Printf("ERR: server task: {}", e.what());
          }
        }
      }).detach();
      ++index;
    }
  });
}

std::string endpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

HTTPServer::HTTPServer(const Kova& kova, Transport& transport, HTTPServerSettings settings)
    : kova_(kova), transport_(transport), settings_(std::move(settings)), acceptor_(SharedIoContext()) {
  settings_.listenAddr = kova.ListenAddr;
}

MaybeError HTTPServer::Bind(const std::string& addr) {
  addr_ = addr;
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return Error(fmt::format("listen tcp {}: missing port in address", addr));
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    auto a = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(SharedIoContext());
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) return Error(fmt::format("listen tcp {}: lookup {}: no such host", addr, host));
      a = results.begin()->endpoint().address();
    }
    ep = tcp::endpoint(a, 0);
  }
  char* end = nullptr;
  unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p > 65535) return Error(fmt::format("listen tcp {}: unknown port", addr));
  ep.port(static_cast<unsigned short>(p));

  auto open = [&](const tcp::endpoint& e) -> beast::error_code {
    beast::error_code err;
    acceptor_.open(e.protocol(), err);
    if (err) return err;
    if (e.protocol() == tcp::v6() && host.empty()) acceptor_.set_option(net::ip::v6_only(false), err);
    acceptor_.set_option(net::socket_base::reuse_address(true), err);
    acceptor_.bind(e, err);
    if (!err) acceptor_.listen(net::socket_base::max_listen_connections, err);
    if (err) acceptor_.close();
    return err;
  };
  ec = open(ep);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    ec = open(tcp::endpoint(tcp::v4(), ep.port()));
  }
  if (ec) return Error(fmt::format("listen tcp {}: bind: {}", addr, ec.message()));
  return std::nullopt;
}

namespace {

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         (ec.category() == beast::system_category() && ec.value() == ENFILE);
}

// Asks every event loop to close up to perLoop of its longest idle
// keep-alive connections; closed counts them as they go.
void reclaimIdle(size_t perLoop, const std::shared_ptr<std::atomic<size_t>>& closed) {
  for (auto& ctx : contexts())
    net::post(*ctx, [perLoop, closed] { closed->fetch_add(IdleList::ForThisThread().CloseOldest(perLoop)); });
}

}  // namespace

ClientStore::Connect HTTPServer::admitConnection(const std::string& remote, std::shared_ptr<void>& slot) const {
  const auto cfg = kova_.Config();
  const AbuseSettings& abuse = *cfg->abuse;
  if (!abuse.ban && abuse.connections == 0) return ClientStore::Connect::Admitted;
  // A trusted proxy's connections carry many clients: never capped here.
  const auto client = AbuseClientAddress(PeerAddress(remote), {}, *cfg->trustedProxies);
  if (!client) return ClientStore::Connect::Admitted;
  const Admission::Ticket t = Admission::Default().AdmitConnection(abuse, *client);
  if (t.verdict != ClientStore::Connect::Admitted) return t.verdict;
  if (t.counted) {
    struct Slot {
      explicit Slot(const IPAddress& k) : key(k) {}
      Slot(const Slot&) = delete;
      Slot& operator=(const Slot&) = delete;
      ~Slot() { Admission::Default().ConnectionClosed(key); }
      IPAddress key;
    };
    slot = std::make_shared<Slot>(t.key);
  }
  return ClientStore::Connect::Admitted;
}

Error HTTPServer::acceptLoop(const std::function<void(tcp::socket, std::string, std::shared_ptr<void>)>& onConnection) {
  EnsureServerThreads();
  std::promise<Error> failed;
  auto result = failed.get_future();
  net::co_spawn(
      acceptor_.get_executor(),
      [this, &failed, &onConnection]() -> net::awaitable<void> {
        // Out of descriptors is one event: a line when it starts, a line
        // when accepting has worked for a second since the last failure.
        constexpr size_t kReclaimPerLoop = 16;
        constexpr auto kCalm = std::chrono::seconds(1);
        bool exhausted = false;
        SteadyTime exhaustedSince{}, lastFailure{};
        auto reclaimed = std::make_shared<std::atomic<size_t>>(0);
        for (;;) {
          auto [ec, sock] = co_await acceptor_.async_accept(NextIoContext(), kTuple);
          if (ec) {
            if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
              failed.set_value(Error(fmt::format("accept tcp {}: {}", addr_, ec.message())));
              co_return;
            }
            if (outOfDescriptors(ec)) {
              lastFailure = std::chrono::steady_clock::now();
              if (!exhausted) {
                exhausted = true;
                exhaustedSince = std::chrono::steady_clock::now();
                reclaimed->store(0);
                rlimit lim{};
                getrlimit(RLIMIT_NOFILE, &lim);
                DefaultLog().Printf(
                    "NOTE: accept tcp {}: {} (limit {} descriptors); closing the longest idle keep-alive "
                    "connections to admit new ones",
                    addr_, ec.message(), static_cast<unsigned long long>(lim.rlim_cur));
              }
              // New clients wait in the listen queue meanwhile.
              reclaimIdle(kReclaimPerLoop, reclaimed);
            }
            net::steady_timer t(acceptor_.get_executor(), std::chrono::milliseconds(outOfDescriptors(ec) ? 10 : 50));
            co_await t.async_wait(kTuple);
            continue;
          }
          if (exhausted && std::chrono::steady_clock::now() - lastFailure >= kCalm) {
            exhausted = false;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  exhaustedSince);
            DefaultLog().Printf(
                "NOTE: accept tcp {}: accepting again after {} ms; {} idle keep-alive connections closed", addr_,
                ms.count(), reclaimed->load());
          }
          beast::error_code ignored;
          auto ep = sock.remote_endpoint(ignored);
          std::string remote = endpointText(ep);
          std::shared_ptr<void> slot;
          if (const auto verdict = admitConnection(remote, slot); verdict != ClientStore::Connect::Admitted) {
            // Banned and still going: closed unread. Over its cap: a
            // request sent at once is answered 503, else closed.
            if (verdict == ClientStore::Connect::OverCap) {
              AnswerOverCap(std::move(sock));
            } else {
              sock.close(ignored);
            }
            continue;
          }
          sock.set_option(tcp::no_delay(true), ignored);
          onConnection(std::move(sock), std::move(remote), std::move(slot));
        }
      },
      net::detached);
  return result.get();
}

Error HTTPServer::Serve() {
  return acceptLoop([this](tcp::socket sock, std::string remote, std::shared_ptr<void> slot) {
    auto ex = sock.get_executor();
    net::co_spawn(ex, session(std::move(sock), std::move(remote)), [slot = std::move(slot)](std::exception_ptr) {});
  });
}

Error HTTPServer::ServeTLS(TLSSettings& tls) {
  // The context wraps the shared settings' SSL_CTX; certificates are chosen
  // per handshake by its server-name callback.
  SSL_CTX_up_ref(tls.native());
  auto sslContext = std::make_shared<net::ssl::context>(tls.native());
  return acceptLoop([this, sslContext](tcp::socket sock, std::string remote, std::shared_ptr<void> slot) {
    auto ex = sock.get_executor();
    net::co_spawn(ex, tlsSession(std::move(sock), std::move(remote), sslContext),
                  [slot = std::move(slot)](std::exception_ptr) {});
  });
}

net::awaitable<void> HTTPServer::tlsSession(tcp::socket sock, std::string remoteAddr,
                                            std::shared_ptr<net::ssl::context> sslContext) {
  beast::error_code ec;
  {
    // A client that speaks plain HTTP to this port is told so in plain
    // HTTP, as nginx does, instead of being closed without a byte. A TLS
    // connection opens with a handshake record (22); a request with a letter.
    LazyDeadline limit(sock.get_executor(), sock);
    limit.Set(std::chrono::steady_clock::now() + kReadTimeout);
    auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kTuple);
    unsigned char first = 0;
    if (wec || ::recv(sock.native_handle(), &first, 1, MSG_PEEK) != 1) {
      sock.close(ec);
      co_return;
    }
    if (first != 0x16 && std::isalpha(first)) {
      auto res = PlainError(http::status::bad_request, "The plain HTTP request was sent to HTTPS port");
      limit.Set(std::chrono::steady_clock::now() + kWriteTimeout);
      co_await http::async_write(sock, res, kTuple);
      co_await lingerClose(sock, limit);
      co_return;
    }
  }
  const std::string local = endpointText(sock.local_endpoint(ec));
  beast::ssl_stream<tcp::socket> stream(std::move(sock), *sslContext);
  TLSSettings::SetConnectionInfo(stream.native_handle(), local, remoteAddr);
  {
    // The handshake has the read limit of a request; the session keeps its own deadline.
    LazyDeadline limit(stream.get_executor(), lowest(stream));
    limit.Set(std::chrono::steady_clock::now() + kReadTimeout);
    auto [hec] = co_await stream.async_handshake(net::ssl::stream_base::server, kTuple);
    if (hec) {
      lowest(stream).close(ec);
      co_return;
    }
  }
  {
    const unsigned char* proto = nullptr;
    unsigned protoLen = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &proto, &protoLen);
    if (protoLen == 2 && std::memcmp(proto, "h2", 2) == 0) {
      co_await serveH2(std::move(stream), std::move(remoteAddr));
      co_return;
    }
  }
  co_await session(std::move(stream), std::move(remoteAddr));
}

template <class Stream>
net::awaitable<void> HTTPServer::session(Stream stream, std::string remoteAddr) {
  // Nothing thrown in a connection ends more than that connection, and
  // nothing ends one unnoticed.
  try {
    co_await serveConnection(stream, remoteAddr);
  } catch (const std::exception& e) {
    DefaultLog().Printf("ERR: connection from {}: {}", remoteAddr, e.what());
  }
  beast::error_code ec;
  lowest(stream).shutdown(tcp::socket::shutdown_send, ec);
  lowest(stream).close(ec);
}

template <class Stream>
net::awaitable<void> HTTPServer::serveConnection(Stream& stream, const std::string& remoteAddr) {
  const metrics::ConnectionGuard connection;
  // Bounded, so that neither a head nor a chunk line or trailer can grow it
  // past the header limit and a little room for the body passing through.
  beast::flat_buffer buffer(settings_.headerLimit + 128 * 1024);
  // One deadline for the connection, moved as the request goes on.
  LazyDeadline deadline(stream.get_executor(), lowest(stream));
  bool first = true;
  // The peer's address, read at the first request that needs it.
  ClientConnection conn;
  conn.remoteAddr = remoteAddr;
  for (;;) {
    if (!first && buffer.size() == 0) {
      // Idle between requests: wait for the first byte of the next one, in
      // the loop's list of idle connections that may be closed when the
      // process runs out of descriptors.
      deadline.Set(std::chrono::steady_clock::now() + kIdleTimeout);
      const IdleConnection idle(lowest(stream));
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) break;
      buffer.commit(n);
    }
    first = false;

    const SteadyTime start = std::chrono::steady_clock::now();
    const SteadyTime readDeadline = start + kReadTimeout;
    const SteadyTime writeDeadline = start + kWriteTimeout;
    deadline.Set(readDeadline);
    RequestHead head;
    const HeadStatus hs = co_await readHead(stream, buffer, settings_.headerLimit, settings_.fieldLimit, head);
    if (hs == HeadStatus::gone) break;
    const metrics::RequestGuard inFlight;
    bool valid = hs == HeadStatus::ok;
    std::string path;
    if (valid) {
      auto decoded = PathUnescape(head.rawPath);
      valid = decoded.ok();
      if (valid) path = std::move(*decoded);
    }
    if (!valid) {
      if (hs != HeadStatus::tooLarge) {
        const auto cfg = kova_.Config();
        if (cfg->abuse->ban)
          if (const auto client = AbuseClientAddress(conn.Peer(), {}, *cfg->trustedProxies))
            Admission::Default().Refused(*cfg->abuse, *client, RefusalKind::BadRequest);
      }
      auto res = hs == HeadStatus::tooLarge
                     ? PlainError(http::status::request_header_fields_too_large, "Request Header Fields Too Large")
                     : PlainError(http::status::bad_request, "Bad Request");
      deadline.Set(writeDeadline);
      co_await http::async_write(stream, res, kTuple);
      {
        // What could be read of it.
        Request bad;
        bad.Method = std::move(head.method);
        bad.RequestURI = std::move(head.target);
        bad.RemoteAddr = remoteAddr;
        bad.TLS = settings_.tls;
        LogAccess(*kova_.Config(), bad, head.host, static_cast<unsigned>(head.version), start,
                  {static_cast<int>(res.result_int()), res.body().size(), AccessVerdict::Refuse, std::nullopt});
      }
      co_await lingerClose(stream, deadline);
      co_return;
    }

    // One snapshot for the whole request.
    Exchange x(settings_, transport_, kova_.Config(), conn);
    FrontRequest& in = x.request();
    ProxyRequest& pr = in.proxy;
    Request& r = pr.req;
    // The head's texts move into the request: nothing reads them from the
    // head after this.
    r.Method = std::move(head.method);
    r.RequestURI = std::move(head.target);
    r.RemoteAddr = remoteAddr;
    r.TLS = settings_.tls;
    r.Scheme = settings_.tls ? "https" : "http";
    r.Path = std::move(path);
    // In absolute form the target's authority routes and is what the backend
    // is told; the Host field only had to be valid.
    pr.hostHeader = std::move(head.host);
    r.Header = std::move(head.fields);
    r.Header.Del("Host");
    if (const auto& trusted = *x.config().trustedProxies; !trusted.empty()) {
      // Resolved once, so that every record of the request names the same client.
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
    in.version = static_cast<unsigned>(head.version);
    // 1xx answers go to HTTP/1.1 clients only: an HTTP/1.0 client's
    // expectation is ignored, and it sends its body unasked.
    const bool expect100 = in.version >= 11 && EqualFold(r.Header.Get("Expect"), "100-continue");
    r.Header.Del("Expect");
    in.keepAlive = head.keepAlive && !Draining();
    in.absoluteForm = head.absoluteForm;

    H1Body<Stream> body(stream, buffer, deadline, head, expect100, {start, readDeadline, writeDeadline});
    in.body = &body;
    ClientWatch watch(lowest(stream));
    in.watch = &watch;
    H1Sink<Stream> sink(stream, buffer, deadline, in.version, r.Method == "HEAD", writeDeadline);
    // Nothing is read from the client now but the body the exchange asks
    // for, and a limit counts only while an operation waits: screening and
    // the backend take their own time.
    deadline.Clear();
    const After after = co_await x.Run(sink);
    if (after == After::next) continue;
    if (after == After::linger) co_await lingerClose(stream, deadline);
    break;
  }
}

template net::awaitable<void> HTTPServer::session<tcp::socket>(tcp::socket, std::string);
template net::awaitable<void> HTTPServer::session<beast::ssl_stream<tcp::socket>>(beast::ssl_stream<tcp::socket>,
                                                                                  std::string);

}  // namespace kova
