#include "proxy/backend_client.h"

// GCC 12 reports asio coroutine frames as mismatched new/delete (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <tuple>

#include "proxy/backend_tls.h"
#include "proxy/client_watch.h"
#include "proxy/stream_io.h"
#include "util/ascii.h"
#include "util/helpers.h"

namespace kova {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr size_t kChunk = 16 * 1024;

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool isTimeout(const BackendStream& s, const beast::error_code& ec) {
  return ec && (s.timedOut() || ec == beast::error::timeout || ec == net::error::timed_out);
}

// Whether an idle connection holds nothing unread and is still open. A
// closed one shows as readable (EOF); so does one whose backend sent bytes
// past its last answer, which must never be read as the next request's
// answer. TLS bytes already taken off the socket count as unread too.
bool quietAndOpen(BackendConn& c) {
  if (c.buffer.size() != 0) return false;
  if (c.stream.isTLS()) {
    SSL* ssl = c.stream.tls().native_handle();
    // Records decrypted but unread, or read off the socket but not yet decrypted.
    if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return false;
  }
  char b;
  ssize_t n = ::recv(c.stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

net::awaitable<Result<std::unique_ptr<BackendConn>>> connectNew(net::any_io_executor ex, BackendKey key,
                                                                SteadyTime deadline, BackendSlot slot) {
  auto conn = std::make_unique<BackendConn>(std::move(ex), key, std::move(slot));
  std::string host, port;
  if (!SplitHostPort(key.addr, host, port))
    co_return Error(fmt::format("dial tcp {}: missing port in address", key.addr));
  std::vector<tcp::endpoint> endpoints;
  beast::error_code aec;
  auto ip = net::ip::make_address(host, aec);
  unsigned long portNumber = std::strtoul(port.c_str(), nullptr, 10);
  if (!aec) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(portNumber));
  } else {
    tcp::resolver resolver(conn->stream.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, kTuple);
    if (rec) co_return Error(fmt::format("dial tcp: lookup {}: {}", host, lowerFirst(rec.message())));
    for (const auto& e : results) endpoints.push_back(e.endpoint());
  }
  // The addresses are tried in turn, all within the one deadline.
  conn->stream.expires_at(deadline);
  auto& sock = conn->stream.socket();
  beast::error_code cec = net::error::not_found;
  for (const auto& ep : endpoints) {
    beast::error_code ignored;
    if (sock.is_open()) sock.close(ignored);
    sock.open(ep.protocol(), cec);
    if (cec) continue;
    std::tie(cec) = co_await sock.async_connect(ep, kTuple);
    if (!cec || conn->stream.timedOut()) break;
  }
  conn->stream.expires_never();
  if (cec) {
    if (isTimeout(conn->stream, cec)) co_return Error(fmt::format("dial tcp {}: i/o timeout", key.addr));
    co_return Error(fmt::format("dial tcp {}: connect: {}", key.addr, lowerFirst(cec.message())));
  }
  beast::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  if (key.scheme == "https") {
    conn->stream.expires_at(deadline);
    auto& tls = conn->stream.StartTLS(BackendTLSContext(!key.verify));
    if (auto err = PrepareBackendSSL(tls.native_handle(), key.serverName, !key.verify)) co_return *err;
    auto [hec] = co_await tls.async_handshake(net::ssl::stream_base::client, kTuple);
    if (hec) {
      if (isTimeout(conn->stream, hec)) co_return Error("net/http: TLS handshake timeout");
      const long verify = SSL_get_verify_result(tls.native_handle());
      if (key.verify && verify != X509_V_OK)
        co_return Error(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)));
      co_return Error(fmt::format("remote error: tls: {}", lowerFirst(hec.message())));
    }
  }
  co_return std::move(conn);
}

bool sendsEmptyLength(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Bytes that may not appear in a field's value (they would end a line or the
// head early) or name, as tables: these run over every forwarded field.
constexpr auto kBreaksHead = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {'\r', '\n', '\0'}) t[c] = true;
  return t;
}();
constexpr auto kNotInName = [] {
  std::array<bool, 256> t = kBreaksHead;
  for (const unsigned char c : {' ', '\t', ':'}) t[c] = true;
  return t;
}();

bool anyOf(const std::array<bool, 256>& table, std::string_view s) {
  bool hit = false;
  for (const char c : s) hit |= table[static_cast<unsigned char>(c)];
  return hit;
}

// Fields the head never copies from the request: the framing ones are ours
// alone, and one that could break the head never came from a client.
bool forwardedField(const Headers::Field& f) {
  // A long value (a cookie, a user agent) is searched sixteen bytes a step;
  // a short one byte by byte, which costs less than setting the search up.
  static constexpr std::string_view kBreaking{"\r\n\0", 3};
  const bool breaks = f.value.size() >= 32 ? ascii::FindAnyOf(f.value, 0, kBreaking) != std::string_view::npos
                                           : anyOf(kBreaksHead, f.value);
  return !f.name.empty() && !EqualFold(f.name, "Host") && !EqualFold(f.name, "Content-Length") &&
         !EqualFold(f.name, "Transfer-Encoding") && !EqualFold(f.name, "Trailer") && !anyOf(kNotInName, f.name) &&
         !breaks;
}

void put(char*& at, std::string_view s) {
  if (s.empty()) return;  // an empty view may have no data to copy from
  std::memcpy(at, s.data(), s.size());
  at += s.size();
}

// The request head as text. Beast's field container refuses values over
// 64 KiB, which a client may send within the header limit (a large Cookie).
// The framing fields are ours alone; a field that could break the head
// (CR, LF or NUL in it) never came from a client and is left out.
std::string requestHead(const OutgoingRequest& r, std::string_view framing) {
  constexpr std::string_view kVersion = " HTTP/1.1\r\nHost: ";
  size_t size = r.method.size() + 1 + r.target.size() + kVersion.size() + r.host.size() + 2 + framing.size() + 2;
  if (r.headers != nullptr)
    for (const auto& f : r.headers->fields()) size += f.name.size() + 2 + f.value.size() + 2;
  // Written in place: the size is known, and a left-out field only shortens it.
  std::string out(size, '\0');
  char* at = out.data();
  put(at, r.method);
  put(at, " ");
  put(at, r.target);
  put(at, kVersion);
  put(at, r.host);
  put(at, "\r\n");
  if (r.headers != nullptr) {
    for (const auto& f : r.headers->fields()) {
      if (!forwardedField(f)) continue;
      put(at, f.name);
      put(at, ": ");
      put(at, f.value);
      put(at, "\r\n");
    }
  }
  put(at, framing);
  put(at, "\r\n");
  out.resize(static_cast<size_t>(at - out.data()));
  return out;
}

net::awaitable<beast::error_code> writeAll(BackendConn& c, size_t& written, std::string_view a, std::string_view b = {},
                                           std::string_view d = {}) {
  const std::array<net::const_buffer, 3> bufs{net::buffer(a.data(), a.size()), net::buffer(b.data(), b.size()),
                                              net::buffer(d.data(), d.size())};
  auto [ec, n] = co_await c.stream.WriteAll(bufs);
  written += n;
  co_return ec;
}

// written counts the bytes that left, so a failed write tells whether any
// part of the request may have reached the backend.
// "Content-Length: n" and its line end, written into buf.
std::string_view lengthLine(std::array<char, 48>& buf, uint64_t n) {
  constexpr std::string_view kName = "Content-Length: ";
  std::memcpy(buf.data(), kName.data(), kName.size());
  char* end = std::to_chars(buf.data() + kName.size(), buf.data() + buf.size() - 2, n).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return {buf.data(), static_cast<size_t>(end - buf.data())};
}

net::awaitable<beast::error_code> writeRequest(BackendConn& c, const OutgoingRequest& r, size_t& written) {
  written = 0;
  std::array<char, 48> lengthText;
  if (r.bodyInMemory) {
    std::string_view framing;
    if (!r.body.empty() || sendsEmptyLength(r.method)) framing = lengthLine(lengthText, r.body.size());
    co_return co_await writeAll(c, written, requestHead(r, framing), r.body);
  }
  const bool chunked = r.contentLength < 0;
  const std::string_view framing = chunked ? std::string_view("Transfer-Encoding: chunked\r\n")
                                           : lengthLine(lengthText, static_cast<uint64_t>(r.contentLength));
  if (auto ec = co_await writeAll(c, written, requestHead(r, framing))) co_return ec;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  uint64_t sent = 0;
  for (;;) {
    auto got = co_await r.source->Read(buf.get(), kChunk);
    if (!got) co_return net::error::make_error_code(net::error::connection_aborted);
    const std::string_view data(buf.get(), *got);
    if (!chunked) {
      // Never more than announced: the backend would read the rest as a new request.
      if (sent + data.size() > static_cast<uint64_t>(r.contentLength))
        co_return net::error::make_error_code(net::error::message_size);
      if (auto ec = co_await writeAll(c, written, data)) co_return ec;
      sent += data.size();
      if (*got == 0) break;
      continue;
    }
    if (*got == 0) {
      if (auto ec = co_await writeAll(c, written, "0\r\n\r\n")) co_return ec;
      break;
    }
    const std::string size = fmt::format("{:x}\r\n", data.size());
    if (auto ec = co_await writeAll(c, written, size, data, "\r\n")) co_return ec;
  }
  if (!chunked && sent != static_cast<uint64_t>(r.contentLength))
    co_return net::error::make_error_code(net::error::connection_aborted);
  co_return beast::error_code{};
}

}  // namespace

// ---- pool ----

namespace {

// Every pool, so that a request at its backend's bound can close an idle
// connection of any of them.
std::mutex poolsMu;
std::vector<BackendPool*>& allPools() {
  static std::vector<BackendPool*> pools;
  return pools;
}

}  // namespace

BackendPool::BackendPool(net::any_io_executor ex, PoolLimits limits) : ex_(std::move(ex)), limits_(limits) {
  std::lock_guard lock(poolsMu);
  allPools().push_back(this);
}

BackendPool::~BackendPool() {
  std::lock_guard lock(poolsMu);
  std::erase(allPools(), this);
}

std::unique_ptr<BackendConn> BackendPool::takeOldestIdleTo(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto oldest = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it)
    if (it->first.addr == addr && !it->second.empty() &&
        (oldest == idle_.end() || it->second.front()->idleSince < oldest->second.front()->idleSince))
      oldest = it;
  if (oldest == idle_.end()) return nullptr;
  auto c = std::move(oldest->second.front());
  oldest->second.pop_front();
  --total_;
  return c;
}

void BackendPool::closeIdleTo(const std::string& addr) {
  std::unique_ptr<BackendConn> c;
  {
    std::lock_guard lock(poolsMu);
    for (BackendPool* p : allPools())
      if ((c = p->takeOldestIdleTo(addr))) break;
  }
  closeOnOwnLoop(std::move(c));
}

void BackendPool::closeOnOwnLoop(std::unique_ptr<BackendConn> c) {
  if (!c) return;
  // The pool is shared by every loop, but a connection's socket and its
  // deadline's timer belong to the loop that made it: closed anywhere else,
  // it would race a timer handler running there.
  auto ex = c->stream.get_executor();
  net::post(ex, [c = std::shared_ptr<BackendConn>(std::move(c))] {});
}

std::unique_ptr<BackendConn> BackendPool::takeIdle(const BackendKey& key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto now = std::chrono::steady_clock::now();
  auto& q = it->second;
  while (!q.empty()) {
    // Most recently used first: it is the least likely to have been closed.
    auto c = std::move(q.back());
    q.pop_back();
    --total_;
    if (now - c->idleSince < limits_.idleTimeout) return c;
  }
  return nullptr;
}

net::awaitable<Result<std::unique_ptr<BackendConn>>> BackendPool::Acquire(const BackendKey& wanted, SteadyTime deadline,
                                                                          bool allowReuse) {
  // Connections stay with the worker context of the request that made them.
  auto ex = co_await net::this_coro::executor;
  BackendKey key = wanted;
  key.context = &net::query(ex, net::execution::context);
  if (allowReuse) {
    // Every reuse is looked at first, however briefly the connection idled:
    // bytes a backend sent past its answer would otherwise become the
    // answer to the next client's request.
    while (auto c = takeIdle(key)) {
      if (quietAndOpen(*c)) {
        c->reused = true;
        co_return std::move(c);
      }
    }
  }
  BackendGate& gate = BackendGate::For(key.addr);
  const SteadyTime until = std::min(deadline, std::chrono::steady_clock::now() + kBackendAdmitWait);
  BackendSlot slot = co_await gate.Take(cap_.load(std::memory_order_relaxed), until, [&key] { closeIdleTo(key.addr); });
  if (!slot) co_return Error(ErrorCode::BackendBusy, std::string(kBackendBusy));
  co_return co_await connectNew(ex, key, deadline, std::move(slot));
}

void BackendPool::Release(std::unique_ptr<BackendConn> c) {
  // Bytes past a complete answer end the connection. So does a line of
  // requests waiting for a connection to this backend: its slot goes to them.
  if (!c || !c->stream.socket().is_open() || !quietAndOpen(*c)) return;
  if (c->slot && c->slot.gate()->HasWaiters()) return;
  if (c->slot) c->slot.gate()->Freed();
  c->stream.expires_never();  // idle connections are closed by the sweep
  c->idleSince = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto& q = idle_[c->key];
  if (q.size() >= limits_.maxIdlePerHost) return;
  if (total_ >= limits_.maxIdle) {
    // Make room by dropping the oldest connection of the largest queue.
    auto largest = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (largest == idle_.end() || it->second.size() > largest->second.size()) largest = it;
    if (largest == idle_.end() || largest->second.empty()) return;
    closeOnOwnLoop(std::move(largest->second.front()));
    largest->second.pop_front();
    --total_;
  }
  q.push_back(std::move(c));
  ++total_;
}

void BackendPool::Sweep() {
  std::vector<std::unique_ptr<BackendConn>> expired;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& q = it->second;
      while (!q.empty() && now - q.front()->idleSince >= limits_.idleTimeout) {
        expired.push_back(std::move(q.front()));
        q.pop_front();
        --total_;
      }
      it = q.empty() ? idle_.erase(it) : std::next(it);
    }
  }
  for (auto& c : expired) closeOnOwnLoop(std::move(c));
}

size_t BackendPool::IdleCount() {
  std::lock_guard lock(mu_);
  return total_;
}

// ---- exchange ----

bool isIdempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

bool mayResend(std::string_view method, bool bodyReplayable, size_t bytesWritten, bool responseBytesReceived) {
  if (bytesWritten == 0) return true;
  return isIdempotent(method) && bodyReplayable && !responseBytesReceived;
}

BackendExchange::BackendExchange(BackendPool* pool, std::unique_ptr<BackendConn> conn, ClientWatch* watch)
    : pool_(pool), conn_(std::move(conn)), watch_(watch) {
  if (watch_ != nullptr && conn_) watch_->Attach(&conn_->stream);
}

BackendExchange::~BackendExchange() { drop(); }

void BackendExchange::drop() {
  if (watch_ != nullptr && conn_) watch_->Detach(&conn_->stream);
  conn_.reset();
}

void BackendExchange::finish() {
  if (done_) return;
  done_ = true;
  if (watch_ != nullptr && conn_) watch_->Detach(&conn_->stream);
  // A switched connection speaks another protocol from now on: never pooled.
  if (conn_ && parser_ && parser_->is_done() && parser_->keep_alive() && pool_ != nullptr &&
      parser_->get().result_int() != 101) {
    pool_->Release(std::move(conn_));
  }
  conn_.reset();
}

net::awaitable<Result<size_t>> BackendExchange::ReadBody(char* buf, size_t cap, SteadyTime deadline) {
  if (failure_) co_return *failure_;
  if (done_) co_return size_t{0};
  if (parser_->is_done()) {
    finish();
    co_return size_t{0};
  }
  if (!conn_) co_return Error("read body: connection closed");
  conn_->stream.expires_at(deadline);
  auto& body = parser_->get().body();
  for (;;) {
    body.data = buf;
    body.size = cap;
    parser_->eager(true);
    // Whatever one read brought is handed on at once: a stream of small
    // events must not wait for cap bytes to gather.
    const auto some = [&body, cap](const auto& p) { return p.is_done() || body.size < cap; };
    // A body that came with the head is all buffered: no read, no operation.
    auto ec = PutBuffered(conn_->buffer, *parser_, some);
    if (ec == http::error::need_more) ec = co_await ReadParsed(conn_->stream, conn_->buffer, *parser_, some);
    if (ec == http::error::need_buffer) ec = {};
    size_t got = cap - body.size;
    if (ec) {
      const bool timedOut = isTimeout(conn_->stream, ec);
      drop();
      if (watch_ != nullptr && watch_->gone()) {
        failure_ = Error(ErrorCode::ClientGone, std::string(kClientGone));
      } else if (timedOut) {
        failure_ = Error("read body: i/o timeout");
      } else if (ec == http::error::partial_message) {
        failure_ = Error("read body: unexpected EOF");
      } else {
        failure_ = Error(fmt::format("read body: {}", lowerFirst(ec.message())));
      }
      // The bytes that did arrive go on first; the failure comes with the next read.
      if (got > 0) co_return got;
      co_return *failure_;
    }
    if (got > 0) co_return got;
    if (parser_->is_done()) {
      finish();
      co_return size_t{0};
    }
  }
}

net::awaitable<Result<BackendExchange::Prefix>> BackendExchange::ReadUpTo(size_t cap, SteadyTime deadline,
                                                                          const HoldMemory& hold) {
  Prefix out;
  size_t held = 0;
  // Memory is asked for once for a declared length, else in doubling steps
  // from 1 MiB.
  const auto grow = [&](size_t total, bool exact) -> net::awaitable<bool> {
    if (!hold || total <= held) co_return true;
    const size_t want = exact ? total : std::min(std::max({total, 2 * held, size_t{1} << 20}), cap + kChunk);
    if (!(co_await hold(want))) co_return false;
    held = want;
    co_return true;
  };
  if (auto n = parser_->content_length(); n && *n <= cap) {
    // A declared length is read straight into place.
    const size_t length = static_cast<size_t>(*n);
    if (!(co_await grow(length, true))) co_return Error(ErrorCode::MemoryRefused, std::string(kMemoryRefused));
    out.data.resize(length);
    size_t filled = 0;
    char spare = 0;  // the parser stops at the length: nothing lands here
    for (;;) {
      if (filled == length && parser_->is_done()) {
        finish();
        break;
      }
      const bool room = filled < length;
      auto got = co_await ReadBody(room ? out.data.data() + filled : &spare, room ? length - filled : 1, deadline);
      if (!got) co_return got.error();
      if (*got == 0) break;
      if (!room) co_return Error("read body: more than the declared length");
      filled += *got;
    }
    out.data.resize(filled);
    out.complete = true;
    co_return out;
  }
  std::unique_ptr<char[]> buf(new char[kChunk]);
  while (out.data.size() <= cap) {
    auto got = co_await ReadBody(buf.get(), kChunk, deadline);
    if (!got) co_return got.error();
    if (*got == 0) {
      out.complete = true;
      break;
    }
    if (!(co_await grow(out.data.size() + *got, false)))
      co_return Error(ErrorCode::MemoryRefused, std::string(kMemoryRefused));
    // Past the first mebibyte of a body of unknown length, one reservation
    // for the whole cap: doubling would copy and briefly hold it twice.
    if (out.data.size() + *got > (1u << 20) && out.data.capacity() < cap + kChunk) out.data.reserve(cap + kChunk);
    out.data.append(buf.get(), *got);
  }
  co_return out;
}

std::unique_ptr<BackendConn> BackendExchange::TakeConnection() {
  if (watch_ != nullptr && conn_) watch_->Detach(&conn_->stream);
  done_ = true;
  return std::move(conn_);
}

http::response_header<> BackendExchange::TakeHeader() {
  auto& h = parser_->get().base();
  http::response_header<> out = std::move(h);
  // A moved-from field list is valid but unspecified: start it afresh, so
  // that whatever lands in it from now on is a trailer.
  h = http::response_header<>{};
  headerFields_ = 0;
  return out;
}

std::vector<std::pair<std::string, std::string>> BackendExchange::Trailers() {
  std::vector<std::pair<std::string, std::string>> out;
  if (!parser_ || !parser_->is_done()) return out;
  size_t i = 0;
  for (const auto& f : parser_->get().base()) {
    if (i++ >= headerFields_) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  return out;
}

// ---- forwarding ----

namespace {

// The requests of this thread's event loop between their start and their
// answer's head.
thread_local int requestsUnderWay = 0;

struct UnderWay {
  UnderWay() { ++requestsUnderWay; }
  ~UnderWay() { --requestsUnderWay; }
  UnderWay(const UnderWay&) = delete;
  UnderWay& operator=(const UnderWay&) = delete;
};

}  // namespace

net::awaitable<Result<std::unique_ptr<BackendExchange>>> BackendResponse(BackendPool& pool, const OutgoingRequest& r,
                                                                         const BackendKey& key, SteadyTime deadline,
                                                                         ClientWatch* watch,
                                                                         SteadyTime headerDeadline) {
  const auto canceled = [&] { return watch != nullptr && watch->gone(); };
  const UnderWay underWay;
  for (int attempt = 0;; ++attempt) {
    if (canceled()) co_return Error(ErrorCode::ClientGone, std::string(kClientGone));
    const bool allowReuse = attempt == 0;
    auto acquired = co_await pool.Acquire(key, deadline, allowReuse);
    if (!acquired) co_return acquired.error();
    const bool reused = (*acquired)->reused;
    auto ex = std::make_unique<BackendExchange>(&pool, std::move(*acquired), watch);
    if (canceled()) co_return Error(ErrorCode::ClientGone, std::string(kClientGone));
    auto& c = *ex->conn_;

    c.stream.expires_at(deadline);
    // While other requests of this loop are under way, the request leaves
    // once the loop has run the rest of the work that is ready now: the
    // requests of that round reach their backend together, and a backend
    // that sleeps is woken once for all of them. Waking a sleeping peer costs
    // the sender more than the send itself. A request on its own goes at
    // once: waiting would only cost the loop one more look for events.
    if (requestsUnderWay > 1) co_await net::defer(co_await net::this_coro::executor, net::use_awaitable);
    size_t written = 0;
    if (auto ec = co_await writeRequest(c, r, written)) {
      if (canceled()) co_return Error(ErrorCode::ClientGone, std::string(kClientGone));
      if (reused && mayResend(r.method, r.bodyInMemory, written, false)) continue;
      if (isTimeout(c.stream, ec)) co_return Error(fmt::format("write tcp {}: i/o timeout", key.addr));
      co_return Error(fmt::format("write tcp {}: {}", key.addr, lowerFirst(ec.message())));
    }
    if (watch != nullptr) watch->Start();

    c.stream.expires_at(std::min(std::chrono::steady_clock::now() + kResponseHeaderTimeout, headerDeadline));
    bool gotHeader = false;
    bool received = false;  // any byte of an answer, interim ones included
    beast::error_code ec;
    for (;;) {
      ex->parser_ = std::make_unique<BackendParser>();
      ex->parser_->body_limit(boost::none);
      ex->parser_->header_limit(1u << 20);
      if (r.method == "HEAD") ex->parser_->skip(true);
      ex->parser_->eager(false);
      ec = co_await ReadParsed(c.stream, c.buffer, *ex->parser_, HeaderDone<false>);
      received = received || ex->parser_->got_some() || c.buffer.size() > 0;
      if (ec) break;
      unsigned status = ex->parser_->get().result_int();
      // Interim answers (100 Continue and the like) precede the real one.
      if (status >= 100 && status < 200 && status != 101) continue;
      gotHeader = true;
      break;
    }
    if (!gotHeader) {
      if (canceled()) co_return Error(ErrorCode::ClientGone, std::string(kClientGone));
      const bool closed =
          ec == http::error::end_of_stream || ec == net::error::connection_reset || ec == net::error::eof;
      if (reused && closed && mayResend(r.method, r.bodyInMemory, written, received)) continue;
      if (isTimeout(c.stream, ec)) co_return Error("net/http: timeout awaiting response headers");
      if (ec == http::error::end_of_stream || ec == net::error::eof) co_return Error("EOF");
      co_return Error(fmt::format("read tcp {}: {}", key.addr, lowerFirst(ec.message())));
    }
    unsigned status = ex->parser_->get().result_int();
    // The connection is closed with the exchange: what follows a 101 is not HTTP.
    if (status == 101 && !mayAcceptSwitch(r)) co_return Error("backend switched protocols unasked");
    ex->bodyless_ = r.method == "HEAD" || status == 204 || status == 304;
    const auto& fields = ex->parser_->get().base();
    ex->headerFields_ = static_cast<size_t>(std::distance(fields.begin(), fields.end()));
    if (auto it = fields.find(http::field::trailer); it != fields.end()) ex->announcedTrailers_ = it->value();
    co_return std::move(ex);
  }
}

}  // namespace kova
