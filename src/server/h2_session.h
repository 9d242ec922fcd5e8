// The HTTP/2 side of a front server connection, without sockets: bytes from
// the client go in, bytes for the client come out, and each request stream
// comes up as a request head in the HTTP/1.1 form the rest of the proxy
// reads (checked by the same parser as an HTTP/1.1 head), its body as data
// events. nghttp2 frames, keeps the HPACK state and the flow-control
// windows; this layer adds what it leaves to the application: one meaning
// per request (RFC 9113 section 8), and bounds on what a client can make
// the connection hold or do cheaply (streams, resets, header blocks,
// control frames), each ended with GOAWAY ENHANCE_YOUR_CALM.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/request_head.h"

struct nghttp2_session;

namespace kova {

struct H2Limits {
  // SETTINGS_MAX_CONCURRENT_STREAMS: requests in progress at once.
  uint32_t maxStreams = 100;
  // Decoded bytes of one request's fields (name + value + 32 each, as
  // SETTINGS_MAX_HEADER_LIST_SIZE counts them): more is answered 431.
  size_t headerListSize = 1000000;
  // Field lines of one request: more is answered 431.
  size_t fieldLimit = 256;
  // Body bytes a stream, and the whole connection, may have received and
  // not yet handed on: what a connection buffers is bounded by these.
  uint32_t streamWindow = 256 * 1024;
  uint32_t connectionWindow = 1024 * 1024;
  // Streams the client opens and cancels (or makes us refuse) within one
  // second: more is a rapid-reset attack.
  unsigned resetsPerSecond = 200;
  // Frames that ask work and carry no request (SETTINGS, PING, PRIORITY,
  // RST_STREAM, small WINDOW_UPDATE, empty DATA) within one
  // second.
  unsigned controlFramesPerSecond = 1000;
  // CONTINUATION frames after one HEADERS frame.
  unsigned continuations = 64;
  // Outgoing SETTINGS and PING acknowledgements queued and not yet sent.
  size_t outboundAcks = 100;
};

// A request stream whose fields are complete.
struct H2Request {
  int32_t stream = 0;
  enum class Status {
    ok,        // head holds the request
    bad,       // the HTTP/1.1 form of the request does not parse: 400
    tooLarge,  // over the field count or the header list size: 431
  } status = Status::ok;
  RequestHead head;
  std::string error;       // why a request is bad, for logs and tests
  bool endStream = false;  // no body follows
};

class H2Session {
 public:
  class Events {
   public:
    virtual ~Events() = default;
    virtual void OnRequest(H2Request&& req) = 0;
    // Body bytes of a stream, in order; once handed on (sent to the
    // backend or stored), Consumed gives the window back to the client.
    // A stream answered in full before its body ended is reset (NO_ERROR).
    virtual void OnBody(int32_t stream, std::string_view data) = 0;
    virtual void OnBodyEnd(int32_t stream) = 0;
    // The stream is gone (answered, reset by either side, or the
    // connection ended); code is the HTTP/2 error code, 0 when it ended well.
    virtual void OnStreamClose(int32_t stream, uint32_t code) = 0;
    // Room again in the stream's output after Buffered passed kOutputHigh.
    virtual void OnWritable(int32_t /*stream*/) {}
  };

  // Output a stream may have queued before its writer waits.
  static constexpr size_t kOutputHigh = 64 * 1024;

  H2Session(const H2Limits& limits, Events& events);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Feeds bytes read from the client, at now (for the per-second bounds).
  // False when the connection is to end: what Send still gives (a GOAWAY)
  // is written, then it is closed.
  bool Receive(std::string_view bytes, std::chrono::steady_clock::time_point now);
  // Appends up to max bytes for the client to out; returns how many.
  size_t Send(std::string& out, size_t max);
  bool WantsWrite() const;
  // Neither side has anything more to say: close.
  bool Finished() const;
  // Streams open now.
  size_t OpenStreams() const { return streams_.size(); }
  // Whether a header block is between its HEADERS and END_HEADERS.
  bool InHeaderBlock() const { return blockStream_ != 0; }

  // The answer's head; fields with names in lower case, no connection
  // fields. withBody: Write and End follow; otherwise the stream ends here.
  bool Respond(int32_t stream, unsigned status, const std::vector<std::pair<std::string, std::string>>& fields,
               bool withBody);
  // An informational answer (100 Continue) before the final one.
  void Informational(int32_t stream, unsigned status);
  void Write(int32_t stream, std::string_view data);
  void End(int32_t stream);
  // Output queued for the stream and not yet framed.
  size_t Buffered(int32_t stream) const;
  void Reset(int32_t stream, uint32_t code);
  // Body bytes of the stream handed on: the client may send as many more.
  void Consumed(int32_t stream, size_t n);
  // GOAWAY (NO_ERROR) for a graceful end: streams open go on.
  void Shutdown();
  // Ends the connection with GOAWAY and code; reason goes to the log.
  void Terminate(uint32_t code, std::string reason);
  // Why the connection was ended by a bound, empty when it was not.
  const std::string& Reason() const { return reason_; }
  uint32_t GoawayCode() const { return goawayCode_; }

  struct Stream;

 private:
  friend struct H2Callbacks;

  Stream* find(int32_t id);
  const Stream* find(int32_t id) const;
  bool countReset(std::chrono::steady_clock::time_point now);
  bool countControl();
  void finishHead(Stream& s, bool endStream);

  H2Limits limits_;
  Events& events_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  // The per-second bounds count in fixed one-second windows.
  std::chrono::steady_clock::time_point now_{}, windowStart_{};
  unsigned resets_ = 0;
  unsigned controls_ = 0;
  // The stream whose header block is open, its frame count and wire bytes.
  int32_t blockStream_ = 0;
  unsigned blockFrames_ = 0;
  size_t blockBytes_ = 0;
  // Decoded bytes of the header block being read, stored or not.
  size_t blockDecoded_ = 0;
  // Decoded field bytes stored for every open stream together.
  size_t storedHeaderBytes_ = 0;
  std::string reason_;
  uint32_t goawayCode_ = 0;
  bool failed_ = false;
};

// The request line and fields of an HTTP/2 request in HTTP/1.1 form, from
// its pseudo-header fields and regular ones (Cookie crumbs already joined),
// for ParseRequestHead.
std::string H2HeadText(std::string_view method, std::string_view authority, std::string_view path,
                       const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kova
