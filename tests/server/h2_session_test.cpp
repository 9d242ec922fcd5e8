// The HTTP/2 session driven with bytes: a client made of raw frames and an
// HPACK encoder on one side, the events the proxy would see on the other.
#include "server/h2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kova {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// Frame types by their numbers in the HTTP/2 frame header. GOAWAY has no constant here, because no
// test sends one; parse() matches it as a bare 7.
constexpr uint8_t kData = 0, kHeaders = 1, kPriority = 2, kRst = 3, kSettings = 4, kPing = 6, kWindowUpdate = 8,
                  kContinuation = 9;
// kEndStream and kAck are the same bit. It ends the stream on DATA and HEADERS and marks an
// acknowledgement on SETTINGS and PING, so a flag can only be read together with its frame type.
constexpr uint8_t kEndStream = 1, kEndHeaders = 4, kAck = 1;

// Lays out the nine-byte frame header in network byte order: 24 bits of length, type, flags, 32
// bits of stream. A payload of 3000 bytes gets the length bytes 00 0b b8. Nothing is checked here,
// which lets tests build frames a well-behaved client would not send.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

// Four bytes, most significant first, as RST_STREAM error codes and WINDOW_UPDATE increments are
// sent.
std::string u32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
  return s;
}

// The caller must make sure that four bytes exist from at onwards. Each char goes through uint8_t
// first: where char is signed, a byte like 0xff would otherwise widen to all ones and overwrite
// the higher bytes in the OR.
uint32_t readU32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 | static_cast<uint8_t>(s[at + 3]);
}

// Only pseudo-headers, so tests can append ordinary fields to a copy and still keep the required
// order, in which pseudo-headers come first.
const Fields kGet = {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/a?b=1"}};

// Records what the proxy side would see; answers nothing unless asked.
struct Recorder : H2Session::Events {
  std::vector<H2Request> requests;
  std::map<int32_t, std::string> bodies;
  // Tests read this with operator[], which yields false for a stream that never ended.
  std::map<int32_t, bool> ended;
  // Holds the close code by stream. Code 0 is a normal close, and operator[] would also yield 0
  // for a stream still open, so tests check count() before the value.
  std::map<int32_t, uint32_t> closed;
  std::vector<int32_t> writable;
  std::function<void(const H2Request&)> onRequest;
  void OnRequest(H2Request&& req) override {
    if (onRequest) onRequest(req);
    requests.push_back(std::move(req));
  }
  void OnBody(int32_t stream, std::string_view data) override { bodies[stream] += data; }
  void OnBodyEnd(int32_t stream) override { ended[stream] = true; }
  void OnStreamClose(int32_t stream, uint32_t code) override { closed[stream] = code; }
  void OnWritable(int32_t stream) override { writable.push_back(stream); }
};

// What the server sent, frame by frame.
struct Seen {
  // Optional, because a graceful GOAWAY carries code 0 and must be told apart from no GOAWAY at
  // all. A later GOAWAY replaces the code of an earlier one.
  std::optional<uint32_t> goaway;
  std::map<int32_t, uint32_t> resets;
  std::map<int32_t, Fields> heads;
  std::map<int32_t, std::string> data;
  std::map<int32_t, bool> ended;
  std::vector<std::pair<uint16_t, uint32_t>> settings;
  // The sum of the increments received on stream 0, not the number of frames; windowUpdates does
  // the same for each stream.
  uint32_t connectionWindowUpdates = 0;
  std::map<int32_t, uint32_t> windowUpdates;
  int pingAcks = 0;
};

// One connection seen from the client's end. Bytes go in through send(), the session reports
// requests to events, and whatever it sends back is decoded into seen. The HPACK encoder and
// decoder live as long as the client, because their tables must stay in step with the session's
// over all header blocks.
class Client {
 public:
  explicit Client(H2Limits limits = {}) : session(limits, events) {
    // 4096 bytes is the HPACK table size the session announces, so the encoder never uses a larger
    // table than the session keeps.
    nghttp2_hd_deflate_new(&deflater_, 4096);
    nghttp2_hd_inflate_new(&inflater_);
    // As clients do: their own settings, then the acknowledgement of ours.
    send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, "") + frame(kSettings, kAck, 0, ""));
  }
  ~Client() {
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_inflate_del(inflater_);
  }

  // Encoding changes the dynamic table, so blocks must reach the session in the order they were
  // made. A block that is built but held back, or sent after a later one, would leave later
  // references pointing at the wrong entries.
  std::string block(const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    // The entries point into the strings of fields and copy nothing, so fields must outlive the
    // encoding call below. nghttp2_nv has non-const pointers, hence the casts.
    for (const auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    // The bound is the worst case for these fields; the string is cut to the bytes really written
    // afterwards. An encoder error gives an empty block.
    std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    const auto n =
        nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  // Puts the whole block into one HEADERS frame with END_HEADERS set, so the block has to fit the
  // peer's frame size limit. Tests that need CONTINUATION frames cut up the result of block()
  // themselves.
  std::string headers(uint32_t stream, const Fields& fields, bool endStream = true) {
    return frame(kHeaders, kEndHeaders | (endStream ? kEndStream : 0), stream, block(fields));
  }

  // Feeds the bytes to the server and reads what it answers.
  bool send(const std::string& bytes) {
    // Receive stands on the left of && so that the bytes are delivered even after an earlier
    // refusal. Once false, alive stays false.
    alive = session.Receive(bytes, now) && alive;
    // Output is read after a refusal too, since that is when the GOAWAY with its error code comes
    // out.
    pump();
    return alive;
  }
  void pump() {
    std::string out;
    // Send is asked again until it has nothing more to give, and the collected output is parsed
    // after that. Tests that call the session directly must pump() before they look at seen.
    while (session.Send(out, 1 << 20) > 0) {
    }
    parse(out);
  }

  H2Session::Events& ev() { return events; }

  // Declared before session, which is constructed with a reference to it and is destroyed first.
  Recorder events;
  H2Session session;
  Seen seen;
  // The time handed to Receive. It moves only when a test moves it, so everything sent between two
  // changes falls into the same instant and rate limits can be tested without sleeping.
  Clock::time_point now = Clock::now();
  bool alive = true;

 private:
  void parse(const std::string& more) {
    // Bytes are kept across calls: a frame that is not complete yet stays in in_ until a later
    // pump() brings the rest.
    in_ += more;
    while (in_.size() >= 9) {
      const size_t len =
          static_cast<uint8_t>(in_[0]) << 16 | static_cast<uint8_t>(in_[1]) << 8 | static_cast<uint8_t>(in_[2]);
      if (in_.size() < 9 + len) break;
      const uint8_t type = in_[3], flags = in_[4];
      // The top bit of the stream field is reserved and is masked off.
      const int32_t stream = static_cast<int32_t>(readU32(in_, 5) & 0x7fffffff);
      const std::string payload = in_.substr(9, len);
      in_.erase(0, 9 + len);
      switch (type) {
        case 7:
          // The payload starts with the last stream id in four bytes; the error code follows at
          // offset 4.
          seen.goaway = readU32(payload, 4);
          break;
        case kRst:
          seen.resets[stream] = readU32(payload, 0);
          break;
        case kSettings:
          // Each setting takes six bytes, two for the id and four for the value, so a payload of
          // 12 is read at 0 and 6. The ACK test sits in the loop condition, so an acknowledgement
          // adds nothing.
          for (size_t i = 0; !(flags & kAck) && i + 6 <= payload.size(); i += 6)
            seen.settings.emplace_back(
                static_cast<uint16_t>(static_cast<uint8_t>(payload[i]) << 8 | static_cast<uint8_t>(payload[i + 1])),
                readU32(payload, i + 2));
          break;
        case kPing:
          if (flags & kAck) ++seen.pingAcks;
          break;
        case kWindowUpdate:
          if (stream == 0) {
            seen.connectionWindowUpdates += readU32(payload, 0);
          } else {
            seen.windowUpdates[stream] += readU32(payload, 0);
          }
          break;
        case kHeaders:
        case kContinuation:
          // The payload goes to the decoder whole, so this reads only HEADERS without padding or
          // priority fields. Every block must be decoded, even for streams a test does not look
          // at, because later blocks may refer to entries it added.
          inflate(stream, payload, (flags & kEndHeaders) != 0);
          if (flags & kEndStream) seen.ended[stream] = true;
          break;
        case kData:
          seen.data[stream] += payload;
          if (flags & kEndStream) seen.ended[stream] = true;
          break;
      }
    }
  }
  // Decodes one frame's share of a header block. The decoder returns at most one field per call,
  // so the loop advances p by the bytes used until the block is complete or the input runs out.
  void inflate(int32_t stream, const std::string& payload, bool final) {
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    size_t left = payload.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, p, left, final ? 1 : 0);
      if (n < 0) return;
      p += n;
      left -= static_cast<size_t>(n);
      // The name and value belong to the decoder and may change with its next call, so they are
      // copied into strings at once.
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        seen.heads[stream].emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                                        std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      // The decoder has to be told that the block is over before it can take the next one.
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      // Reached with no input left when the block goes on in a CONTINUATION. After an emitted
      // field the loop runs once more even with left at 0, because the final flag may only come
      // with the next call.
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return;
    }
  }

  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string in_;
};

// Returns the first match. A missing field and a field with an empty value look the same to the
// caller.
std::string field(const Fields& fs, std::string_view name) {
  for (const auto& [n, v] : fs)
    if (n == name) return v;
  return "";
}

TEST(H2Session, AnnouncesItsBounds) {
  H2Limits limits;
  limits.maxStreams = 7;
  limits.streamWindow = 12345;
  limits.headerListSize = 5000;
  Client c(limits);
  // The client's constructor has already exchanged the settings, so they can be read without
  // sending anything more.
  std::map<uint16_t, uint32_t> got(c.seen.settings.begin(), c.seen.settings.end());
  EXPECT_EQ(got[NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS], 7u);
  EXPECT_EQ(got[NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE], 12345u);
  EXPECT_EQ(got[NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE], 5000u);
  EXPECT_EQ(got[NGHTTP2_SETTINGS_HEADER_TABLE_SIZE], 4096u);
  // The connection's window is raised from the protocol's 64 KiB.
  EXPECT_EQ(c.seen.connectionWindowUpdates + 65535, limits.connectionWindow);
}

// The cookie field is sent twice with user-agent between the two, so the joined value shows that
// crumbs are gathered even when they are not neighbours.
TEST(H2Session, RequestBecomesAnHTTP11HeadAndTheAnswerGoesBack) {
  Client c;
  Fields get = kGet;
  get.emplace_back("accept", "text/html");
  get.emplace_back("cookie", "a=1");
  get.emplace_back("user-agent", "t");
  get.emplace_back("cookie", "b=2");
  ASSERT_TRUE(c.send(c.headers(1, get)));
  ASSERT_EQ(c.events.requests.size(), 1u);
  const H2Request& r = c.events.requests[0];
  EXPECT_EQ(r.status, H2Request::Status::ok);
  EXPECT_TRUE(r.endStream);
  EXPECT_EQ(r.head.method, "GET");
  EXPECT_EQ(r.head.target, "/a?b=1");
  EXPECT_EQ(r.head.rawPath, "/a");
  EXPECT_EQ(r.head.rawQuery, "b=1");
  EXPECT_EQ(r.head.host, "example.com");
  EXPECT_FALSE(r.head.chunked);
  EXPECT_FALSE(r.head.contentLength);
  // Cookie crumbs are one field again, in order.
  EXPECT_EQ(r.head.fields.Values("Cookie").size(), 1u);
  EXPECT_EQ(r.head.fields.Get("Cookie"), "a=1; b=2");
  EXPECT_EQ(r.head.fields.Get("Accept"), "text/html");
  EXPECT_TRUE(c.events.ended[1]);

  // The last argument says that a body follows. The stream then stays open over any number of
  // Write calls until End, which is why ended is still false after the first pump().
  ASSERT_TRUE(c.session.Respond(1, 200, {{"content-type", "text/plain"}}, true));
  c.session.Write(1, "hello ");
  c.pump();
  EXPECT_EQ(c.seen.data[1], "hello ");
  EXPECT_FALSE(c.seen.ended[1]);
  c.session.Write(1, "world");
  c.session.End(1);
  c.pump();
  EXPECT_EQ(field(c.seen.heads[1], ":status"), "200");
  EXPECT_EQ(field(c.seen.heads[1], "content-type"), "text/plain");
  EXPECT_EQ(c.seen.data[1], "hello world");
  EXPECT_TRUE(c.seen.ended[1]);
  // count() goes first, because closed[1] below would insert a 0 and pass even if the stream had
  // never closed.
  EXPECT_EQ(c.events.closed.count(1), 1u);
  EXPECT_EQ(c.events.closed[1], 0u);
}

TEST(H2Session, HostStandsInForAMissingAuthority) {
  Client c;
  ASSERT_TRUE(c.send(c.headers(1, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "b.example"}})));
  ASSERT_EQ(c.events.requests.size(), 1u);
  EXPECT_EQ(c.events.requests[0].head.host, "b.example");
  EXPECT_EQ(c.events.requests[0].head.fields.Values("Host").size(), 1u);
}

// Each malformed request must cost only its own stream: no request event, a reset with
// PROTOCOL_ERROR and no GOAWAY. The good request on stream 3 then has to work on the same
// connection, which also needs the refused block to have gone through the HPACK decoder.
TEST(H2Session, RequestsWithMoreThanOneMeaningAreStreamErrors) {
  const Fields base = {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", "/"}};
  // Appends to the four valid pseudo-headers, so an extra pseudo-header such as a second :path is
  // still in the leading group and only its own fault is tested.
  const auto with = [&](Fields extra) {
    Fields f = base;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  struct Case {
    const char* name;
    Fields fields;
  };
  // Where a field is doubled, the values are equal on purpose: two hosts a.example, or two lengths
  // of 0 on a stream without body. A check that only compared the values would let them through.
  const Case cases[] = {
      {"connection", with({{"connection", "close"}})},
      {"keep-alive", with({{"keep-alive", "5"}})},
      {"proxy-connection", with({{"proxy-connection", "keep-alive"}})},
      {"transfer-encoding", with({{"transfer-encoding", "chunked"}})},
      {"upgrade", with({{"upgrade", "websocket"}})},
      {"te other than trailers", with({{"te", "gzip"}})},
      {"upper-case name", with({{"X-Test", "1"}})},
      {"unknown pseudo-header", with({{":foo", "1"}})},
      {"pseudo-header after a field",
       {{":method", "GET"}, {":scheme", "https"}, {"accept", "*/*"}, {":path", "/"}, {":authority", "example.com"}}},
      {"duplicate :path", with({{":path", "/other"}})},
      {"no :scheme", {{":method", "GET"}, {":authority", "example.com"}, {":path", "/"}}},
      {"no :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}}},
      {"no :method", {{":scheme", "https"}, {":authority", "example.com"}, {":path", "/"}}},
      {"empty :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.com"}, {":path", ""}}},
      {"authority and host differ", with({{"host", "other.example"}})},
      {"two hosts",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "a.example"}, {"host", "a.example"}}},
      {"neither authority nor host", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}},
      {"CONNECT with a path", {{":method", "CONNECT"}, {":authority", "example.com:443"}, {":path", "/"}}},
      {"Content-Length on a stream without body", with({{"content-length", "5"}})},
      {"two content lengths", with({{"content-length", "0"}, {"content-length", "0"}})},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c;
    c.send(c.headers(1, tc.fields));
    EXPECT_TRUE(c.events.requests.empty());
    ASSERT_EQ(c.seen.resets.count(1), 1u);
    EXPECT_EQ(c.seen.resets[1], static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    EXPECT_FALSE(c.seen.goaway);
    // The connection goes on serving.
    c.send(c.headers(3, base));
    EXPECT_EQ(c.events.requests.size(), 1u);
  }
}

TEST(H2Session, AuthorityAndHostMayDifferInCaseOnly) {
  Client c;
  Fields f = kGet;
  f.emplace_back("host", "EXAMPLE.com");
  c.send(c.headers(1, f));
  ASSERT_EQ(c.events.requests.size(), 1u);
  EXPECT_EQ(c.events.requests[0].head.fields.Values("Host").size(), 1u);
}

// The request is delivered as soon as its head is complete, before the length can be checked, so a
// mismatch shows up later as a reset and a close instead of a body end.
TEST(H2Session, ContentLengthMustAgreeWithTheData) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> data;  // payload, END_STREAM
    bool ok;
  };
  // The announced length is 5. 3 + 2 bytes match it, 3 bytes with END_STREAM are too few and 6 are
  // too many. The last case never ends the stream, so the refusal must come from the sixth byte
  // and not from the end.
  const Case cases[] = {
      {"exact", {{"abc", false}, {"de", true}}, true},
      {"short", {{"abc", true}}, false},
      {"long", {{"abcdef", true}}, false},
      {"long before the end", {{"abcdef", false}}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c;
    Fields post = {{":method", "POST"},
                   {":scheme", "https"},
                   {":authority", "example.com"},
                   {":path", "/f"},
                   {"content-length", "5"}};
    c.send(c.headers(1, post, false));
    ASSERT_EQ(c.events.requests.size(), 1u);
    EXPECT_EQ(c.events.requests[0].head.contentLength.value_or(0), 5u);
    for (const auto& [payload, end] : tc.data) c.send(frame(kData, end ? kEndStream : 0, 1, payload));
    if (tc.ok) {
      EXPECT_EQ(c.events.bodies[1], "abcde");
      EXPECT_TRUE(c.events.ended[1]);
      EXPECT_EQ(c.seen.resets.count(1), 0u);
    } else {
      EXPECT_FALSE(c.events.ended[1]);
      EXPECT_EQ(c.seen.resets[1], static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
      EXPECT_EQ(c.events.closed.count(1), 1u);
    }
  }
}

// With neither a content-length nor END_STREAM on the head, the length is unknown, and the
// HTTP/1.1 style head says so with chunked. The end is known only from the END_STREAM on the
// second DATA frame.
TEST(H2Session, ABodyWithoutLengthEndsWithTheStream) {
  Client c;
  c.send(c.headers(1, {{":method", "POST"}, {":scheme", "https"}, {":authority", "e.com"}, {":path", "/"}}, false));
  ASSERT_EQ(c.events.requests.size(), 1u);
  EXPECT_TRUE(c.events.requests[0].head.chunked);
  EXPECT_FALSE(c.events.requests[0].endStream);
  c.send(frame(kData, 0, 1, "x=1"));
  c.send(frame(kData, kEndStream, 1, "&y=2"));
  EXPECT_EQ(c.events.bodies[1], "x=1&y=2");
  EXPECT_TRUE(c.events.ended[1]);
}

// A head over a bound is still handed on, marked tooLarge, so that it can be answered. Four
// ordinary fields exceed the limit of 3 even if pseudo-headers are not counted, and a value of
// 2100 bytes alone exceeds the list size of 2000.
TEST(H2Session, LargeHeadsAreAnswered431AndTheirFieldsNotKept) {
  struct Case {
    const char* name;
    H2Limits limits;
    Fields extra;
  };
  H2Limits fewFields;
  fewFields.fieldLimit = 3;
  H2Limits smallList;
  smallList.headerListSize = 2000;
  const Case cases[] = {
      {"field count", fewFields, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"list size", smallList, {{"x", std::string(2100, 'v')}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(tc.limits);
    Fields f = kGet;
    f.insert(f.end(), tc.extra.begin(), tc.extra.end());
    c.send(c.headers(1, f));
    ASSERT_EQ(c.events.requests.size(), 1u);
    EXPECT_EQ(c.events.requests[0].status, H2Request::Status::tooLarge);
    EXPECT_EQ(c.events.requests[0].head.fields.size(), 0u);
  }
}

TEST(H2Session, ConcurrentStreamsAreCapped) {
  H2Limits limits;
  limits.maxStreams = 5;
  Client c(limits);
  std::string burst;
  // Streams 1, 3, 5, 7, 9 and 11 in one send, so none can be answered before the sixth arrives.
  for (uint32_t i = 0; i < 6; ++i) burst += c.headers(1 + 2 * i, kGet);
  c.send(burst);
  EXPECT_EQ(c.events.requests.size(), 5u);
  // Past the limit it announced and the client acknowledged: the
  // connection ends (RFC 9113 5.1.2 lets it refuse the stream instead).
  ASSERT_TRUE(c.seen.goaway);
  EXPECT_EQ(*c.seen.goaway, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));

  // An answered stream makes room for the next.
  Client d(limits);
  // The burst is built again with d's own encoder, since blocks encoded for c refer to c's table.
  burst.clear();
  for (uint32_t i = 0; i < 5; ++i) burst += d.headers(1 + 2 * i, kGet);
  d.send(burst);
  // A 204 without a body ends stream 1, which frees one of the five places for stream 11.
  d.session.Respond(1, 204, {}, false);
  d.pump();
  d.send(d.headers(11, kGet));
  EXPECT_EQ(d.events.requests.size(), 6u);
  EXPECT_FALSE(d.seen.goaway);
}

TEST(H2Session, RapidResetEndsTheConnection) {
  H2Limits limits;
  limits.resetsPerSecond = 50;
  Client c(limits);
  std::string burst;
  // Each stream is opened and cancelled at once, so the limit on concurrent streams is never
  // reached. All 60 resets carry the same time, ten more than the 50 allowed.
  for (uint32_t i = 0; i < 60; ++i) {
    const uint32_t id = 1 + 2 * i;
    burst += c.headers(id, kGet) + frame(kRst, 0, id, u32(NGHTTP2_CANCEL));
  }
  EXPECT_FALSE(c.send(burst));
  ASSERT_TRUE(c.seen.goaway);
  EXPECT_EQ(*c.seen.goaway, static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_EQ(c.session.Reason(), "too many streams reset");
  // At most the 50 allowed resets and the one that goes over the limit may have had their request
  // delivered first.
  EXPECT_LE(c.events.requests.size(), 51u);
  EXPECT_TRUE(c.session.Finished());
}

TEST(H2Session, ResetsSpreadOverTimeAreFine) {
  H2Limits limits;
  limits.resetsPerSecond = 50;
  Client c(limits);
  uint32_t id = 1;
  // 40 resets a round stay under the limit of 50, but two rounds counted together would be 80.
  // Moving the clock by 1.1 seconds must therefore make room again. Ids run on over the rounds, up
  // to 319, since a connection cannot reuse them.
  for (int second = 0; second < 4; ++second) {
    std::string burst;
    for (int i = 0; i < 40; ++i, id += 2) burst += c.headers(id, kGet) + frame(kRst, 0, id, u32(NGHTTP2_CANCEL));
    EXPECT_TRUE(c.send(burst));
    c.now += std::chrono::milliseconds(1100);
  }
  EXPECT_FALSE(c.seen.goaway);
  EXPECT_EQ(c.events.requests.size(), 160u);
}

// The client sends no RST_STREAM here. The resets come from the session itself, and 30 of them
// against a limit of 20 must end the connection just the same.
TEST(H2Session, MalformedStreamsCountAsResets) {
  H2Limits limits;
  limits.resetsPerSecond = 20;
  Client c(limits);
  std::string burst;
  Fields bad = kGet;
  bad.emplace_back("connection", "close");
  for (uint32_t i = 0; i < 30; ++i) burst += c.headers(1 + 2 * i, bad);
  c.send(burst);
  ASSERT_TRUE(c.seen.goaway);
  EXPECT_EQ(*c.seen.goaway, static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
}

TEST(H2Session, ContinuationFloodEndsTheConnection) {
  H2Limits limits;
  limits.continuations = 10;
  Client c(limits);
  const std::string b = c.block(kGet);
  // END_HEADERS is missing here and on the frames that follow, so the block never completes.
  // Twelve CONTINUATIONs with empty payloads go two past the limit of 10, which shows that frames
  // are counted and not bytes.
  std::string flood = frame(kHeaders, kEndStream, 1, b.substr(0, 2));
  // Each CONTINUATION carries one literal field of its own.
  for (int i = 0; i < 12; ++i) flood += frame(kContinuation, 0, 1, "");
  EXPECT_FALSE(c.send(flood));
  ASSERT_TRUE(c.seen.goaway);
  EXPECT_EQ(*c.seen.goaway, static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_TRUE(c.events.requests.empty());
}

TEST(H2Session, HeaderBlockSplitOverContinuationsIsOneRequest) {
  Client c;
  const std::string b = c.block(kGet);
  std::string frames = frame(kHeaders, kEndStream, 1, b.substr(0, 3));
  // Cuts the block into pieces of three bytes, which may split a field in the middle. With 8
  // bytes, the piece at 3 has no flag and the one at 6 gets END_HEADERS, since 6 + 3 >= 8.
  // END_STREAM belongs on the HEADERS frame, not on the last CONTINUATION.
  for (size_t at = 3; at < b.size(); at += 3)
    frames += frame(kContinuation, at + 3 >= b.size() ? kEndHeaders : 0, 1, b.substr(at, 3));
  EXPECT_TRUE(c.send(frames));
  ASSERT_EQ(c.events.requests.size(), 1u);
  EXPECT_EQ(c.events.requests[0].head.target, "/a?b=1");
}

TEST(H2Session, HpackReferencesCountAsDecodedBytes) {
  H2Limits limits;
  limits.headerListSize = 16 * 1024;
  // One 3 KiB field goes into the table, then each one-byte reference to it
  // decodes to 3 KiB again.
  Client c(limits);
  const std::string big(3000, 'x');
  Fields f = kGet;
  f.emplace_back("x-big", big);
  std::string b = c.block(f);
  const std::string ref = c.block({{"x-big", big}});
  // Makes sure the encoder really stored the field and now sends an index. As a literal it would
  // be large on the wire too, and the test would show nothing about decoded size.
  ASSERT_LE(ref.size(), 2u);
  // With the first copy this makes seven times 3000 bytes, 21000 decoded against a limit of 16384.
  // The reference can be repeated as it is, because an indexed field adds no entry that would
  // shift the table.
  for (int i = 0; i < 6; ++i) b += ref;
  c.send(frame(kHeaders, kEndHeaders | kEndStream, 1, b));
  ASSERT_EQ(c.events.requests.size(), 1u);
  EXPECT_EQ(c.events.requests[0].status, H2Request::Status::tooLarge);
  EXPECT_FALSE(c.seen.goaway);

  // Far past the bound, the block ends the connection.
  std::string bomb = c.block(kGet);
  // About 300000 decoded bytes from a small frame. Unlike the block before, which was only marked
  // tooLarge, this one ends the connection.
  for (int i = 0; i < 100; ++i) bomb += ref;
  EXPECT_FALSE(c.send(frame(kHeaders, kEndHeaders | kEndStream, 3, bomb)));
  ASSERT_TRUE(c.seen.goaway);
  EXPECT_EQ(*c.seen.goaway, static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
}

TEST(H2Session, HpackTableLargerThanAllowedIsACompressionError) {
  Client c;
  // A dynamic table size update to 64 KiB, past the 4 KiB announced.
  std::string b = "\x3f\xe1\xff\x03";
  // The size update has to stand at the start of the block, before the fields. The failure ends
  // the whole connection, because the HPACK state is shared by all its streams.
  b += c.block(kGet);
  c.send(frame(kHeaders, kEndHeaders | kEndStream, 1, b));
  ASSERT_TRUE(c.seen.goaway);
  EXPECT_EQ(*c.seen.goaway, static_cast<uint32_t>(NGHTTP2_COMPRESSION_ERROR));
  EXPECT_TRUE(c.session.Finished());
  EXPECT_TRUE(c.events.requests.empty());
}

TEST(H2Session, HeadersForAllOpenStreamsTogetherAreBounded) {
  H2Limits limits;
  limits.headerListSize = 8 * 1024;
  Client c(limits);
  Fields f = kGet;
  // Two heads hold about 12000 bytes, below the 16384 of twice the list size; a third would bring
  // them to more than 18000. That one is refused on its own stream, and the connection goes on.
  f.emplace_back("x-pad", std::string(6000, 'p'));
  // Two fit in twice the list size; the third waits until one is answered.
  std::string three;
  for (uint32_t id : {1, 3, 5}) three += c.headers(id, f);  // in order: each block moves the HPACK state
  c.send(three);
  EXPECT_EQ(c.events.requests.size(), 2u);
  EXPECT_EQ(c.seen.resets[5], static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  c.session.Respond(1, 204, {}, false);
  c.pump();
  c.send(c.headers(7, f));
  EXPECT_EQ(c.events.requests.size(), 3u);
}

TEST(H2Session, ControlFrameFloodsEndTheConnection) {
  struct Case {
    const char* name;
    // Builds the i-th frame of a flood. The number lets PING frames differ in their last byte and
    // PRIORITY frames name a new idle stream each time, from 101 up in steps of two.
    std::function<std::string(Client&, int)> frameN;
  };
  const Case cases[] = {
      {"SETTINGS", [](Client&, int) { return frame(kSettings, 0, 0, ""); }},
      {"PING", [](Client&, int i) { return frame(kPing, 0, 0, std::string(7, '\0') + static_cast<char>(i)); }},
      {"PRIORITY", [](Client&, int i) { return frame(kPriority, 0, 101 + 2 * i, u32(0) + "\x10"); }},
      {"small WINDOW_UPDATE", [](Client&, int) { return frame(kWindowUpdate, 0, 0, u32(1)); }},
      {"empty DATA", [](Client&, int) { return frame(kData, 0, 1, ""); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    H2Limits limits;
    limits.controlFramesPerSecond = 100;
    Client c(limits);
    // An open stream for the DATA frames to go to.
    c.send(c.headers(1, {{":method", "POST"}, {":scheme", "https"}, {":authority", "e.com"}, {":path", "/"}}, false));
    std::string flood;
    for (int i = 0; i < 150; ++i) flood += tc.frameN(c, i);
    EXPECT_FALSE(c.send(flood));
    ASSERT_TRUE(c.seen.goaway);
    EXPECT_EQ(*c.seen.goaway, static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_EQ(c.session.Reason(), "too many control frames");

    // The same frames at a tenth of the rate are served.
    Client calm(limits);
    calm.send(
        calm.headers(1, {{":method", "POST"}, {":scheme", "https"}, {":authority", "e.com"}, {":path", "/"}}, false));
    // Three rounds of 50 make the same 150 frames as the flood, but each round stays under the
    // limit of 100 and the clock moves past a second between them. The frame number runs on, so
    // the frames are the same too.
    for (int s = 0; s < 3; ++s) {
      std::string some;
      for (int i = 0; i < 50; ++i) some += tc.frameN(calm, s * 50 + i);
      EXPECT_TRUE(calm.send(some));
      calm.now += std::chrono::milliseconds(1100);
    }
    EXPECT_FALSE(calm.seen.goaway);
  }
}

TEST(H2Session, LargeWindowUpdatesAreNotCountedAsControlFrames) {
  H2Limits limits;
  limits.controlFramesPerSecond = 10;
  Client c(limits);
  std::string many;
  // Fifty updates are five times the control frame limit, yet they must pass. Their sum of 1638400
  // is far below the largest window, so no overflow can interfere.
  for (int i = 0; i < 50; ++i) many += frame(kWindowUpdate, 0, 0, u32(32768));
  EXPECT_TRUE(c.send(many));
  EXPECT_FALSE(c.seen.goaway);
}

TEST(H2Session, WindowUpdateOverflowIsAFlowControlError) {
  Client c;
  // The send window starts at 65535, so adding 2^31 - 1 takes it past the largest window the
  // protocol allows, which is 2^31 - 1 itself.
  c.send(frame(kWindowUpdate, 0, 0, u32(0x7fffffff)));
  ASSERT_TRUE(c.seen.goaway);
  EXPECT_EQ(*c.seen.goaway, static_cast<uint32_t>(NGHTTP2_FLOW_CONTROL_ERROR));
}

TEST(H2Session, BodyBeyondTheWindowIsRefusedUntilConsumed) {
  H2Limits limits;
  limits.streamWindow = 16 * 1024;
  Client c(limits);
  c.send(c.headers(1, {{":method", "POST"}, {":scheme", "https"}, {":authority", "e.com"}, {":path", "/"}}, false));
  // One DATA frame of the default maximum size, 16384 bytes, fills the stream's window exactly.
  c.send(frame(kData, 0, 1, std::string(16 * 1024, 'a')));
  EXPECT_EQ(c.events.bodies[1].size(), 16u * 1024);
  EXPECT_EQ(c.seen.windowUpdates[1], 0u);  // nothing handed on yet
  c.session.Consumed(1, 16 * 1024);
  c.pump();
  EXPECT_GE(c.seen.windowUpdates[1], 8u * 1024);
  // Sends as many bytes as the session gave back, so this must still fit and leaves the announced
  // window empty again.
  c.send(frame(kData, 0, 1, std::string(c.seen.windowUpdates[1], 'b')));
  EXPECT_FALSE(c.seen.resets.count(1));
  // One byte more than the window allows.
  c.send(frame(kData, 0, 1, std::string(16 * 1024, 'c')));
  // Flow control errors may be answered on the stream or on the whole connection; either is
  // accepted.
  EXPECT_TRUE(c.seen.resets.count(1) || c.seen.goaway);
}

TEST(H2Session, BodyOfAStreamAnsweredEarlyGivesTheWindowBack) {
  H2Limits limits;
  limits.streamWindow = 60000;
  // The protocol's starting value, so the session has no reason to raise the window at the start,
  // and connectionWindowUpdates counts only body bytes given back.
  limits.connectionWindow = 65535;
  Client c(limits);
  c.send(c.headers(1, {{":method", "POST"}, {":scheme", "https"}, {":authority", "e.com"}, {":path", "/"}}, false));
  // 33000 bytes in three frames, below both the stream's 60000 and the connection's 65535, so the
  // client breaks no window.
  for (int i = 0; i < 3; ++i) c.send(frame(kData, 0, 1, std::string(11000, 'a')));
  EXPECT_EQ(c.events.bodies[1].size(), 33000u);
  // Answered in full without reading the body: the client is told to stop
  // (RFC 9113 8.1), and what it sent is given back to the connection.
  c.session.Respond(1, 413, {}, false);
  c.pump();
  EXPECT_EQ(c.seen.resets[1], static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_GE(c.seen.connectionWindowUpdates, 33000u);
  EXPECT_EQ(c.events.closed.count(1), 1u);
  EXPECT_FALSE(c.seen.goaway);
}

TEST(H2Session, OutputPastTheHighMarkWaitsForTheClient) {
  H2Limits limits;
  Client c(limits);
  c.send(c.headers(1, kGet));
  c.session.Respond(1, 200, {}, true);
  c.session.Write(1, std::string(H2Session::kOutputHigh + 1000, 'z'));
  c.pump();
  // The client's window (64 KiB) holds the rest back.
  EXPECT_EQ(c.seen.data[1].size(), 65535u);
  EXPECT_TRUE(c.events.writable.empty() || c.session.Buffered(1) < H2Session::kOutputHigh);
  // DATA is limited by the stream's window and by the connection's, so both must be raised before
  // the rest can flow.
  c.send(frame(kWindowUpdate, 0, 0, u32(1 << 20)) + frame(kWindowUpdate, 0, 1, u32(1 << 20)));
  c.session.End(1);
  c.pump();
  EXPECT_EQ(c.seen.data[1].size(), H2Session::kOutputHigh + 1000);
  // Exactly one notice for falling below the high mark, not one for each frame sent.
  EXPECT_EQ(c.events.writable, std::vector<int32_t>{1});
  EXPECT_TRUE(c.seen.ended[1]);
}

TEST(H2Session, PingsAreAnsweredAndAcksQueuedAreBounded) {
  H2Limits limits;
  limits.outboundAcks = 20;
  // Set far out of reach, so that only the bound on queued answers can end this connection.
  limits.controlFramesPerSecond = 100000;
  Client c(limits);
  c.send(frame(kPing, 0, 0, "12345678"));
  EXPECT_EQ(c.seen.pingAcks, 1);
  // A client that never reads what it asks for: the queue of answers is
  // bounded, not the frames it may send.
  std::string pings;
  for (int i = 0; i < 50; ++i) pings += frame(kPing, 0, 0, "12345678");
  // Receive is called without send(), so no queued answer is taken out before the result is
  // checked. Fifty pings then stand against a bound of 20.
  c.alive = c.session.Receive(pings, c.now);
  EXPECT_FALSE(c.alive);
  c.pump();
  ASSERT_TRUE(c.seen.goaway);
  EXPECT_EQ(*c.seen.goaway, static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
}

TEST(H2Session, NoPrefaceEndsTheConnection) {
  Recorder r;
  // Built without Client, whose constructor would send the preface.
  H2Session s({}, r);
  EXPECT_FALSE(s.Receive("GET / HTTP/1.1\r\nHost: a\r\n\r\n", Clock::now()));
}

TEST(H2Session, ShutdownLetsOpenStreamsFinish) {
  Client c;
  c.send(c.headers(1, kGet));
  // The GOAWAY goes out at once with NO_ERROR, but stream 1 can still be answered. Finished() is
  // expected only once that last stream has ended.
  c.session.Shutdown();
  c.pump();
  ASSERT_TRUE(c.seen.goaway);
  EXPECT_EQ(*c.seen.goaway, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  c.session.Respond(1, 200, {}, true);
  c.session.Write(1, "ok");
  c.session.End(1);
  c.pump();
  EXPECT_EQ(c.seen.data[1], "ok");
  EXPECT_TRUE(c.session.Finished());
}

}  // namespace
}  // namespace kova
