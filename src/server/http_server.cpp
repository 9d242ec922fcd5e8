#include "server/http_server.h"

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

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

#include <pthread.h>
#include <sys/resource.h>

#include <sys/socket.h>

#include <cctype>
#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "proxy/admission.h"
#include "proxy/block_page.h"
#include "config/configuration.h"
#include "proxy/body_source.h"
#include "proxy/lazy_deadline.h"
#include "proxy/response_filter.h"
#include "proxy/response_writer.h"
#include "proxy/stream_io.h"
#include "proxy/transport.h"
#include "proxy/websocket.h"
#include "proxy/websocket_relay.h"
#include "report/attack.h"
#include "report/log_manager.h"
#include "report/metrics.h"
#include "report/statistics.h"
#include "screen/check_request.h"
#include "screen/checks.h"
#include "server/https_redirect.h"
#include "server/idle_connections.h"
#include "server/kova.h"
#include "server/request_head.h"
#include "server/lifecycle.h"
#include "server/over_cap.h"
#include "server/offload.h"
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
// The longest Location we answer with: a field value of the response must
// stay under 64 KiB, and a target may be as long as the header limit.
constexpr size_t kMaxLocation = 32 * 1024;
// Body bytes read before a streamed body goes to the backend.
constexpr size_t kPrefetch = 64 * 1024;
// How long a declared body may take to start once its head is read: a head
// that announces a body it never sends holds a connection this long, not
// the whole read timeout, and is answered 408.
constexpr std::chrono::seconds kBodyStartTimeout{2};

std::atomic<unsigned> eventLoops{0};

unsigned workerCount() {
  const unsigned set = eventLoops.load();
  return set > 0 ? set : AllowedCores();
}

// The Date header, formatted once per second and thread.
const std::string& httpDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

template <class Stream>
auto& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

http::response<http::string_body> plainError(http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = fmt::format("{} {}", static_cast<unsigned>(status), text);
  res.content_length(res.body().size());
  res.keep_alive(false);
  return res;
}

bool isMultipart(std::string_view contentType) {
  while (!contentType.empty() && (contentType.front() == ' ' || contentType.front() == '\t'))
    contentType.remove_prefix(1);
  return contentType.size() >= 10 && EqualFold(contentType.substr(0, 10), "multipart/");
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
      b.consume(span.end);
      if (!parsed) co_return HeadStatus::bad;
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

enum class BodyStatus { whole, cut, malformed, failed, busy };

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
  if (head.chunked || !head.contentLength || *head.contentLength > cap || *head.contentLength > b.size())
    return false;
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

// Adds "Vary: Cookie" in front of any Vary values already set.
void addVaryCookie(http::fields& h) {
  std::vector<std::string> prior;
  for (auto it = h.find(http::field::vary); it != h.end() && it->name() == http::field::vary; ++it)
    prior.emplace_back(it->value());
  h.erase(http::field::vary);
  h.insert(http::field::vary, "Cookie");
  for (const auto& v : prior) h.insert(http::field::vary, v);
}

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
    : kova_(kova), transport_(transport), settings_(std::move(settings)), acceptor_(SharedIoContext()) {}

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
            DefaultLog().Printf("NOTE: accept tcp {}: accepting again after {} ms; {} idle keep-alive connections closed",
                                addr_, ms.count(), reclaimed->load());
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
      auto res = plainError(http::status::bad_request, "The plain HTTP request was sent to HTTPS port");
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
  std::optional<IPAddress> peer;
  bool peerRead = false;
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
    // clientIP: the client a trusted proxy named, once the head is read.
    const auto noteRefusal = [&remoteAddr, this](RefusalKind kind, std::string_view clientIP = {}) {
      const auto cfg = kova_.Config();
      if (!cfg->abuse->ban) return;
      if (const auto client = AbuseClientAddress(PeerAddress(remoteAddr), clientIP, *cfg->trustedProxies))
        Admission::Default().Refused(*cfg->abuse, *client, kind);
    };
    const HeadStatus hs = co_await readHead(stream, buffer, settings_.headerLimit, settings_.fieldLimit, head);
    if (hs == HeadStatus::gone) break;
    const metrics::RequestGuard inFlight;
    // The body is framed by a parser that sees only the framing the head was
    // checked to have; fields of any size stay out of it. A head without
    // Content-Length or Transfer-Encoding frames no body, and a body that
    // came whole with its head needs no parser: it is set up on first use.
    RequestBodyParser hp;
    bool framed = false;
    const auto frame = [&] {
      if (!framed) {
        const std::string framing = FramingHead(head);
        beast::error_code ec;
        hp.put(net::buffer(framing), ec);
        framed = !ec && hp.is_header_done();
      }
      return framed;
    };
    bool valid = hs == HeadStatus::ok;
    std::string path;
    if (valid) {
      auto decoded = PathUnescape(head.rawPath);
      valid = decoded.ok();
      if (valid) path = std::move(*decoded);
    }
    if (!valid) {
      if (hs != HeadStatus::tooLarge) noteRefusal(RefusalKind::BadRequest);
      auto res = hs == HeadStatus::tooLarge
                     ? plainError(http::status::request_header_fields_too_large, "Request Header Fields Too Large")
                     : plainError(http::status::bad_request, "Bad Request");
      deadline.Set(writeDeadline);
      co_await http::async_write(stream, res, kTuple);
      co_await lingerClose(stream, deadline);
      co_return;
    }

    ProxyRequest pr;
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
    // One snapshot for the steps before the pipeline takes its own.
    const auto cfg = kova_.Config();
    {
      // Resolved once, so that every record of the request names the same client.
      if (!cfg->trustedProxies->empty()) {
        std::string peer, port;
        if (!SplitHostPort(r.RemoteAddr, peer, port)) peer = r.RemoteAddr;
        r.ClientIP = ForwardedClient(r.Header, peer, *cfg->trustedProxies);
      }
    }
    r.RawQuery = std::move(head.rawQuery);
    pr.rawPath = std::move(head.rawPath);
    pr.start = start;
    const bool chunked = head.chunked;
    const auto declared = head.contentLength;
    r.ContentLength = chunked ? -1 : static_cast<int64_t>(declared.value_or(0));
    bool bodyPending = chunked || declared.value_or(0) > 0;
    const unsigned clientVersion = static_cast<unsigned>(head.version);
    // 1xx answers go to HTTP/1.1 clients only: an HTTP/1.0 client's
    // expectation is ignored, and it sends its body unasked.
    const bool expect100 = clientVersion >= 11 && EqualFold(r.Header.Get("Expect"), "100-continue");
    r.Header.Del("Expect");
    bool keepAlive = head.keepAlive && !Draining();

    http::response<http::string_body> direct;  // an answer made here, not by the proxy
    bool answered = false;
    const auto& router = settings_.router;

    auto decision = router.Route(r.Path, r.RawQuery);
    const bool redirectToHTTPS = settings_.httpsRedirect && hasTLSRoute(settings_.httpsDomains, pr.hostHeader);
    if (router.challengeHandler() && isChallengePath(r.Path)) {
      decision.kind = RouteDecision::Kind::Challenge;
    }
    if (r.RequestURI == "*") {
      // The asterisk form names the server, not a resource (RFC 9112 3.2.4):
      // OPTIONS is answered here with the methods served, anything else is
      // malformed. Neither goes to a backend or becomes a path.
      if (r.Method == "OPTIONS") {
        direct = http::response<http::string_body>{http::status::ok, 11};
        std::string allow;
        for (const auto& m : cfg->Methods) allow += (allow.empty() ? "" : ", ") + m;
        direct.set(http::field::allow, allow);
        direct.content_length(0);
      } else {
        direct = plainError(http::status::bad_request, "Bad Request");
        keepAlive = false;
      }
      answered = true;
    } else if (decision.kind == RouteDecision::Kind::Challenge) {
      auto answer = router.challengeHandler()(pr.hostHeader, r.Path);
      direct = http::response<http::string_body>{static_cast<http::status>(answer.status), 11};
      direct.set(http::field::content_type, "text/plain; charset=utf-8");
      direct.body() = std::move(answer.body);
      direct.content_length(direct.body().size());
      answered = true;
    } else if (redirectToHTTPS) {
      std::string uri = head.absoluteForm ? pr.rawPath : r.RequestURI;
      if (head.absoluteForm && !r.RawQuery.empty()) uri += "?" + r.RawQuery;
      direct = uri.size() + pr.hostHeader.size() > kMaxLocation ? plainError(http::status::uri_too_long, "URI Too Long")
                                                                : HTTPSRedirect(pr.hostHeader, uri, r.Method);
      keepAlive = false;
      answered = true;
    } else if (decision.kind == RouteDecision::Kind::Redirect) {
      if (decision.location.size() > kMaxLocation) {
        direct = plainError(http::status::uri_too_long, "URI Too Long");
        keepAlive = false;
      } else {
        direct = http::response<http::string_body>{http::status::moved_permanently, 11};
        direct.set(http::field::location, decision.location);
        direct.content_length(0);
      }
      answered = true;
    }

    if (!answered) {
      // Banned or over its rate: answered before any body is read or screened.
      const AbuseSettings& abuse = *cfg->abuse;
      if (abuse.Active()) {
        if (!peerRead) {
          peer = PeerAddress(remoteAddr);
          peerRead = true;
        }
        if (const auto client = AbuseClientAddress(peer, r.ClientIP, *cfg->trustedProxies)) {
          const auto a = Admission::Default().AdmitRequest(abuse, *client, r.Path);
          if (a.verdict == Admission::Verdict::Banned) {
            direct = ErrorResponse(Error("Forbidden"), cfg->AlwaysHTTPS, static_cast<unsigned>(cfg->BlockStatus));
            answered = true;
            // Each further try costs the client a new connection, which is
            // closed unread once it keeps going.
            keepAlive = false;
          } else if (a.verdict == Admission::Verdict::Limited) {
            direct = plainError(http::status::too_many_requests, "Too Many Requests");
            direct.set(http::field::retry_after, std::to_string(a.retryAfterSeconds));
            answered = true;
          }
        }
      }
    }

    MemoryLease bodyLease;  // held until the request is answered
    std::unique_ptr<ParserBodySource<Stream>> source;
    CsrfProtector::Decision csrfDecision;
    const auto& csrf = settings_.csrf;
    if (!answered) {
      const bool needBody = bodyPending && (NeedsBody(r, cfg->Screen()) || (csrf && csrf->needsBody(r)));
      if (needBody) {
        // Uploads are read up to their limit and a little more, forms (and
        // anything else the checks read) up to the form parser's limit; each
        // check refuses what is over its own limit, read or not.
        const size_t cap = isMultipart(r.Header.Get("Content-Type"))
                               ? (static_cast<size_t>(std::max(cfg->UploadSizeMB, 1)) + 1) << 20
                               : kMaxFormBytes;
        if (declared && *declared > cap) {
          // Too large to hold: the checks judge it by its declared size and
          // it is never forwarded unread (the round trip refuses it).
          r.BodyRead = false;
        } else {
          if (expect100) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            deadline.Set(writeDeadline);
            co_await net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()), kTuple);
          }
          // Bodies held for screening are bounded in total: each takes the
          // allowance as its bytes arrive (readBody), or whole when it came
          // with its head.
          BodyStatus bs = BodyStatus::whole;
          if (head.contentLength && *head.contentLength <= cap && *head.contentLength <= buffer.size()) {
            bodyLease = co_await AcquireBodyMemory(static_cast<size_t>(*head.contentLength), start + kExpensiveAdmitWait);
            bs = bodyLease && takeBufferedBody(buffer, head, cap, r.Body) ? BodyStatus::whole : BodyStatus::busy;
          } else if (!co_await bodyStarts(stream, buffer, std::min<std::chrono::steady_clock::duration>(
                                                              kBodyStartTimeout, readDeadline - start))) {
            direct = plainError(http::status::request_timeout, "Request Timeout");
            answered = true;
            keepAlive = false;
            bs = BodyStatus::cut;
          } else {
            deadline.Set(readDeadline);
            bs = frame() ? co_await readBody(stream, buffer, hp, cap, declared, r.Body, &bodyLease, readDeadline)
                         : BodyStatus::malformed;
          }
          if (bs == BodyStatus::failed) break;  // timed out or gone mid-body
          if (bs == BodyStatus::malformed) {
            direct = plainError(http::status::bad_request, "Bad Request");
            answered = true;
            keepAlive = false;
          } else if (bs == BodyStatus::busy) {
            direct = plainError(http::status::service_unavailable, "Service Unavailable");
            direct.set(http::field::retry_after, std::to_string(kBusyRetryAfterSeconds));
            answered = true;
            keepAlive = false;
          }
          // A cut body keeps its first cap + 1 bytes for the checks, which
          // refuse it as too large; it is never forwarded.
          r.BodyRead = bs == BodyStatus::whole;
          bodyPending = bs != BodyStatus::whole;
        }
      } else if (!bodyPending) {
        r.BodyRead = true;
      } else {
        // The first bytes are read before the backend is called, so a body
        // that ends in them (a hostile framing is short) is checked whole and
        // a bad one never reaches the backend. A client that waits for
        // "100 Continue" is not asked for its body before the checks pass.
        std::string prefix;
        BodyStatus bs = BodyStatus::cut;
        bool neverStarted = false;
        if (!expect100 && takeBufferedBody(buffer, head, kPrefetch, prefix)) {
          bs = BodyStatus::whole;
        } else if (!frame()) {
          bs = BodyStatus::malformed;
        } else if (!expect100) {
          neverStarted = !co_await bodyStarts(
              stream, buffer, std::min<std::chrono::steady_clock::duration>(kBodyStartTimeout, readDeadline - start));
          if (!neverStarted) {
            deadline.Set(readDeadline);
            bs = co_await readBody(stream, buffer, hp, kPrefetch, declared, prefix);
          }
        }
        if (bs == BodyStatus::failed) break;
        if (neverStarted) {
          direct = plainError(http::status::request_timeout, "Request Timeout");
          answered = true;
          keepAlive = false;
        } else if (bs == BodyStatus::malformed) {
          direct = plainError(http::status::bad_request, "Bad Request");
          answered = true;
          keepAlive = false;
        } else if (bs == BodyStatus::whole) {
          r.Body = std::move(prefix);
          r.BodyRead = true;
          bodyPending = false;
        } else {
          source = std::make_unique<ParserBodySource<Stream>>(stream, deadline, buffer, hp, expect100, readDeadline,
                                                              std::move(prefix));
          pr.body = source.get();
        }
      }
    }

    // Nothing is read from the client now until the answer is written, and a
    // limit counts only while an operation waits: screening and the backend
    // take their own time.
    deadline.Clear();
    if (!answered) DefaultStats().CountRequest(r);
    if (!answered && csrf) {
      csrfDecision = csrf->Check(r);
      if (!csrfDecision.passed) {
        Verdict v{"csrf", 10, "CSRF", "bad csrf"};
        Report("CSRF", r, &v, nullptr);
        noteRefusal(RefusalKind::CSRF, r.ClientIP);
        // A refusal like the block page's, with its status.
        direct = http::response<http::string_body>{http::status::ok, 11};
        direct.result(static_cast<unsigned>(kova_.Config()->BlockStatus));
        direct.content_length(0);
        answered = true;
      } else {
        pr.csrfHiddenField = csrfHiddenField(csrf->fieldName(), csrfDecision.maskedToken);
      }
    }

    // A WebSocket handshake carries no body; its Upgrade goes on only when
    // the pass-through is on.
    TunnelLimits tunnelLimits;
    if (!answered && !bodyPending && IsWebSocketHandshake(r.Method, clientVersion, r.Header)) {
      pr.upgrade = cfg->WebSocket;
      tunnelLimits.idle = std::chrono::seconds(cfg->WebSocketIdleSeconds);
      tunnelLimits.maxMessage = static_cast<uint64_t>(cfg->WebSocketMessageKB) << 10;
    }

    ProxyResponse proxied;
    ClientWatch watch(lowest(stream));
    if (!answered) {
      pr.watch = &watch;
      co_await transport_.Serve(pr, proxied);
      if (proxied.refused) noteRefusal(RefusalKind::BlockPage, r.ClientIP);
    } else {
      proxied.msg = std::move(direct);
    }
    if (source) {
      bodyPending = !source->done();
      if (source->malformed()) {
        // The backend saw no complete request; the client learns why.
        proxied = ProxyResponse{};
        proxied.msg = plainError(http::status::bad_request, "Bad Request");
      }
    }
    if (bodyPending) keepAlive = false;

    auto& msg = proxied.msg;
    if (csrf && decision.kind == RouteDecision::Kind::Proceed && !redirectToHTTPS &&
        msg.result() != http::status::payload_too_large) {
      if (!csrfDecision.setCookie.empty()) msg.insert(http::field::set_cookie, csrfDecision.setCookie);
      addVaryCookie(msg.base());
    }
    // A walk of the few fields by number, not a lookup in Beast's tree by name.
    if (std::none_of(msg.begin(), msg.end(), [](const auto& f) { return f.name() == http::field::date; }))
      msg.set(http::field::date, httpDate());
    if (!proxied.tunnel) {
      msg.keep_alive(keepAlive && msg.keep_alive());
      if (!keepAlive) msg.keep_alive(false);
    }
    const bool close = !msg.keep_alive();
    // HTTP/1.0 closes unless told otherwise: a connection kept says so.
    if (!close && clientVersion == 10 && !proxied.tunnel) msg.set(http::field::connection, "keep-alive");
    metrics::Default().requests.Count(kova_.ListenAddr, pr.hostHeader, msg.result_int());

    const Written written = co_await WriteResponse(stream, proxied, {clientVersion, r.Method == "HEAD", writeDeadline, &deadline});
    if (written == Written::Failed) break;
    if (proxied.tunnel) {
      watch.Cancel();  // the client's bytes are the tunnel's now
      co_await RelayWebSocket(stream, buffer, *proxied.tunnel, deadline, tunnelLimits,
                              fmt::format("{}://{}{}", r.Scheme, r.Host, r.RequestURI));
      break;
    }
    if (close || written == Written::Close) {
      if (bodyPending) co_await lingerClose(stream, deadline);
      break;
    }
  }
}

template net::awaitable<void> HTTPServer::session<tcp::socket>(tcp::socket, std::string);
template net::awaitable<void> HTTPServer::session<beast::ssl_stream<tcp::socket>>(beast::ssl_stream<tcp::socket>,
                                                                                 std::string);

}  // namespace kova
