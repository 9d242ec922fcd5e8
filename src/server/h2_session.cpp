/*
 * Turns nghttp2 callbacks into per-stream request events and queued answers back into frames.
 * Receive feeds the library, which calls H2Callbacks synchronously: beginHeaders makes a Stream,
 * header fills it, finishHead judges it and reports it through Events, and dataChunk passes the
 * body on. In the other direction Respond submits a head, Write and End fill the stream's buffer,
 * and readBody drains it while Send collects bytes. The callbacks and the public methods share the
 * stream map and the counters, and Terminate sets failed_, after which Receive takes no more
 * input.
 */
#include "server/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "util/request.h"

namespace kova {

namespace {

// The field "te" is not in this list because header() lets it through with the value "trailers".
constexpr std::string_view kConnectionFields[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                                  "upgrade"};

// A WINDOW_UPDATE that gives back less than this asks for a frame of work
// and moves almost nothing: counted with the control frames.
constexpr int32_t kSmallWindowUpdate = 1024;

// The comparison is exact, which is enough because header() has already rejected names with
// upper-case letters.
bool isConnectionField(std::string_view name) {
  return std::find(std::begin(kConnectionFields), std::end(kConnectionFields), name) != std::end(kConnectionFields);
}

std::string_view view(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

// Owned by streams_ from beginHeaders until streamClose. Code that holds an id rather than a
// pointer goes through find, which gives null once the stream has gone.
struct H2Session::Stream {
  int32_t id = 0;
  std::string method, scheme, authority, path;
  // The bits follow the order of kPseudo in header(): 1 is :method, 2 is :scheme, 4 is :authority,
  // 8 is :path. An ordinary request with all four has 15.
  unsigned pseudoSeen = 0;  // one bit per pseudo-header field
  bool regularSeen = false;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string cookie;
  bool hasCookie = false;
  std::string host;
  unsigned hosts = 0;
  size_t fieldCount = 0;
  size_t listSize = 0;  // decoded, as SETTINGS_MAX_HEADER_LIST_SIZE counts
  // This stream's share of the connection-wide sum, kept so that exactly this much is subtracted
  // when the fields are dropped or the stream closes.
  size_t stored = 0;    // of storedHeaderBytes_
  bool tooLarge = false;
  bool refused = false;   // over the connection's budget for fields
  std::string malformed;  // why, when the request breaks a rule
  bool delivered = false;
  bool remoteEnded = false;
  size_t unconsumed = 0;  // body bytes handed on and not yet Consumed
  // Output of the answer's body.
  std::string out;
  // Bytes of out before this offset are already framed, so what is left to send is out.size() -
  // outPos.
  size_t outPos = 0;
  bool ended = false;
  // Set when readBody had nothing to give and the library stopped asking. Write or End must then
  // resume the stream, or its answer stalls.
  bool deferred = false;
  // The queue reached kOutputHigh, so OnWritable is owed once it falls below that mark.
  bool waitingRoom = false;
  size_t buffered() const { return out.size() - outPos; }
};

// The constructor registers these functions and passes the session as the user pointer, which
// self() turns back into a reference. Returning NGHTTP2_ERR_CALLBACK_FAILURE from a receiving
// callback makes nghttp2_session_mem_recv fail, and that is how a broken bound stops the input at
// once.
struct H2Callbacks {
  static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

  // Runs when a frame's header has been read, before its payload, so a frame over a bound is
  // stopped before more work is spent on it.
  static int beginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    H2Session& s = self(user);
    if (s.failed_) return NGHTTP2_ERR_CALLBACK_FAILURE;
    switch (hd->type) {
      case NGHTTP2_HEADERS:
        s.blockFrames_ = 0;
        s.blockBytes_ = hd->length;
        // Zero stands for no open block, which works because stream 0 is the connection itself and
        // cannot carry HEADERS.
        s.blockStream_ = (hd->flags & NGHTTP2_FLAG_END_HEADERS) ? 0 : hd->stream_id;
        break;
      case NGHTTP2_CONTINUATION:
        s.blockBytes_ += hd->length;
        // With the default of 64, the 64th CONTINUATION still passes and the 65th ends the
        // connection. The count restarts at each HEADERS frame.
        if (++s.blockFrames_ > s.limits_.continuations) {
          s.Terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too many CONTINUATION frames");
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        if (hd->flags & NGHTTP2_FLAG_END_HEADERS) s.blockStream_ = 0;
        break;
      case NGHTTP2_DATA:
      case NGHTTP2_WINDOW_UPDATE:
        break;  // counted once their payload is known
      default:
        // SETTINGS, PING, PRIORITY, RST_STREAM, GOAWAY: each costs a
        // frame's work and carries no request. (Frames of unknown types
        // never get here: the library skips them at the cost of their bytes.)
        if (!s.countControl()) return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int beginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Session& s = self(user);
    // Trailers arrive as HEADERS of another category, and their stream is already in the map, so
    // only a request's first block makes a Stream.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_unique<H2Session::Stream>();
    st->id = frame->hd.stream_id;
    // The raw pointer stays valid after the move below, since the map takes over the same heap
    // object.
    nghttp2_session_set_stream_user_data(session, st->id, st.get());
    s.streams_[st->id] = std::move(st);
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* n, size_t nlen, const uint8_t* v,
                    size_t vlen, uint8_t, void* user) {
    H2Session& s = self(user);
    // Every decoded byte counts against the block, stored or not: an HPACK
    // reference costs the client a byte and may decode to 4 KiB.
    s.blockDecoded_ += nlen + vlen + 32;
    // With the default list size of 1000000 the bound is 4065536 bytes. It sits well above the 431
    // limit, so a moderately oversized request gets an answer on its own stream and only an
    // extreme block costs the whole connection.
    if (s.blockDecoded_ > 4 * s.limits_.headerListSize + 64 * 1024) {
      s.Terminate(NGHTTP2_ENHANCE_YOUR_CALM, "header block decodes too large");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: dropped
    H2Session::Stream* st = s.find(frame->hd.stream_id);
    // The first verdict stands: later fields are still decoded and counted above, but no longer
    // stored or judged.
    if (st == nullptr || st->tooLarge || st->refused || !st->malformed.empty()) return 0;
    const std::string_view name = view(n, nlen), value = view(v, vlen);
    st->listSize += nlen + vlen + 32;
    // Two different limits follow. A request too large by itself is answered 431. One that fits
    // but would push the connection's stored total past twice the limit is refused: with 1500000
    // bytes held by other streams, a request reaching 600000 crosses 2000000.
    if (st->listSize > s.limits_.headerListSize) {
      st->tooLarge = true;
    } else if (s.storedHeaderBytes_ + nlen + vlen + 32 > 2 * s.limits_.headerListSize) {
      st->refused = true;
    }
    if (st->tooLarge || st->refused) {
      // The share goes back now and is zeroed, so streamClose does not subtract it a second time.
      s.storedHeaderBytes_ -= st->stored;
      st->stored = 0;
      st->fields.clear();
      st->fields.shrink_to_fit();
      st->cookie.clear();
      return 0;
    }
    s.storedHeaderBytes_ += nlen + vlen + 32;
    st->stored += nlen + vlen + 32;
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') {
        st->malformed = "upper-case field name";
        return 0;
      }
    }
    if (!name.empty() && name[0] == ':') {
      // Pseudo-header fields must come first, so one that arrives after a regular field makes the
      // request malformed.
      if (st->regularSeen) {
        st->malformed = "pseudo-header field after regular fields";
        return 0;
      }
      static constexpr std::string_view kPseudo[] = {":method", ":scheme", ":authority", ":path"};
      unsigned bit = 0;
      while (bit < 4 && kPseudo[bit] != name) ++bit;
      if (bit == 4) {
        st->malformed = "unknown pseudo-header field";
        return 0;
      }
      if (st->pseudoSeen & (1u << bit)) {
        st->malformed = "duplicate pseudo-header field";
        return 0;
      }
      st->pseudoSeen |= 1u << bit;
      // Same order as kPseudo, so the index found above picks the member to fill.
      std::string* into[] = {&st->method, &st->scheme, &st->authority, &st->path};
      into[bit]->assign(value);
      return 0;
    }
    st->regularSeen = true;
    // Cookie crumbs and Host lines count here too, pseudo-header fields do not. By default the
    // 257th regular field makes the request too large.
    if (++st->fieldCount > s.limits_.fieldLimit) {
      st->tooLarge = true;
      return 0;
    }
    if (isConnectionField(name)) {
      st->malformed = "connection-specific field";
      return 0;
    }
    if (name == "te" && value != "trailers") {
      st->malformed = "TE other than trailers";
      return 0;
    }
    if (name == "cookie") {
      // Crumbs are one field again (RFC 9113 8.2.3), judged as browsers send it.
      if (st->hasCookie) st->cookie += "; ";
      st->cookie += value;
      // A flag of its own, because an empty cookie value is still a field. Crumbs "a=1" and "b=2"
      // end up as "a=1; b=2".
      st->hasCookie = true;
      return 0;
    }
    if (name == "host") {
      // Host stays out of fields, because H2HeadText writes the host line itself. The count lets
      // finishHead reject a repeated Host.
      ++st->hosts;
      st->host.assign(value);
      return 0;
    }
    st->fields.emplace_back(name, value);
    return 0;
  }

  // Runs once a frame is complete, for HEADERS once the whole block is decoded. Body bytes have
  // passed through dataChunk by then, so OnBodyEnd follows the last OnBody.
  static int frameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = self(user);
    const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        // The block is finished, so the next one, trailers included, starts its decoded count from
        // zero.
        s.blockDecoded_ = 0;
        H2Session::Stream* st = s.find(frame->hd.stream_id);
        if (st == nullptr) break;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          s.finishHead(*st, endStream);
        } else if (endStream && st->delivered) {
          st->remoteEnded = true;
          s.events_.OnBodyEnd(st->id);
        }
        break;
      }
      case NGHTTP2_DATA: {
        // Padding is taken off first: a DATA frame of length 10 with padlen 10 carries nothing and
        // counts as a control frame unless it ends the stream.
        const size_t payload = frame->hd.length - std::min(frame->hd.length, frame->data.padlen);
        if (payload == 0 && !endStream && !s.countControl()) return NGHTTP2_ERR_CALLBACK_FAILURE;
        H2Session::Stream* st = s.find(frame->hd.stream_id);
        if (st != nullptr && endStream && st->delivered) {
          st->remoteEnded = true;
          s.events_.OnBodyEnd(st->id);
        }
        break;
      }
      case NGHTTP2_WINDOW_UPDATE:
        if (frame->window_update.window_size_increment < kSmallWindowUpdate && !s.countControl())
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        break;
      case NGHTTP2_RST_STREAM:
        // beginFrame has already counted this frame as a control frame. Here it also counts as a
        // reset, but only when it cancels a stream still in the map.
        if (s.find(frame->hd.stream_id) != nullptr && !s.countReset(s.now_)) return NGHTTP2_ERR_CALLBACK_FAILURE;
        break;
      default:
        break;
    }
    return 0;
  }

  // Runs as frames leave through Send, which is given no time, so resets counted here use the time
  // of the last Receive. It returns 0 even after a Terminate, so that the GOAWAY can still go out.
  static int frameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Session& s = self(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      // Streams refused for the concurrency cap or reset as malformed cost
      // the client a HEADERS frame and us a stream: the rapid-reset kin.
      const uint32_t code = frame->rst_stream.error_code;
      if (code == NGHTTP2_REFUSED_STREAM || code == NGHTTP2_PROTOCOL_ERROR || code == NGHTTP2_STREAM_CLOSED) {
        if (!s.countReset(s.now_)) return 0;
      }
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
               (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // The whole answer went before the whole request came: the rest of
      // the request is not wanted (RFC 9113 8.1). The connection drains a
      // short rest before it answers, so this is for long ones.
      if (H2Session::Stream* st = s.find(frame->hd.stream_id); st != nullptr && !st->remoteEnded)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int dataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2Session& s = self(user);
    H2Session::Stream* st = s.find(id);
    if (st == nullptr || !st->delivered) {
      // No reader: the window is given back at once.
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    // Added before OnBody because the handler may call Consumed straight away, and Consumed gives
    // back no more than this count.
    st->unconsumed += len;
    s.events_.OnBody(id, view(data, len));
    return 0;
  }

  static int streamClose(nghttp2_session* session, int32_t id, uint32_t code, void* user) {
    H2Session& s = self(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    // Taken out of the map before any event, so calls made from OnStreamClose with this id find
    // nothing, while the object itself lives until this function returns.
    std::unique_ptr<H2Session::Stream> st = std::move(it->second);
    s.streams_.erase(it);
    s.storedHeaderBytes_ -= st->stored;
    // Only the connection's window is restored, because the stream's own window ends with it.
    // Without this, each stream closed with unread body would shrink the window the others share.
    if (st->unconsumed > 0) nghttp2_session_consume_connection(session, st->unconsumed);
    if (st->delivered) s.events_.OnStreamClose(id, code);
    return 0;
  }

  // The library calls this when it has room for a DATA frame of the stream. It copies what is
  // queued and then reports the end, a pause, or just the byte count.
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    H2Session& s = self(user);
    H2Session::Stream* st = s.find(id);
    if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const size_t n = std::min(length, st->buffered());
    std::memcpy(buf, st->out.data() + st->outPos, n);
    st->outPos += n;
    if (st->outPos == st->out.size()) {
      st->out.clear();
      st->outPos = 0;
    } else if (st->outPos >= 64 * 1024) {
      // Sent bytes are cut off in large steps rather than on each call, which would move the
      // remainder every time. With 200 KiB queued and 16 KiB reads, the first cut comes after four
      // reads.
      st->out.erase(0, st->outPos);
      st->outPos = 0;
    }
    if (st->waitingRoom && st->buffered() < H2Session::kOutputHigh) {
      // Cleared before the event, since the handler may Write enough to set it again. The event
      // comes before the checks below, so an End called from it is seen in this same pass.
      st->waitingRoom = false;
      s.events_.OnWritable(id);
    }
    if (st->buffered() == 0 && st->ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    // Nothing queued and not ended: the library leaves the stream alone until
    // nghttp2_session_resume_data is called.
    if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

H2Session::H2Session(const H2Limits& limits, Events& events) : limits_(limits), events_(events) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, H2Callbacks::beginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, H2Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, H2Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, H2Callbacks::frameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, H2Callbacks::frameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, H2Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, H2Callbacks::streamClose);

  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows open as the body is handed on, so that what a connection holds
  // is bounded by them.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The library then keeps no closed streams around for its priority tree.
  nghttp2_option_set_no_closed_streams(opt, 1);
  // The library's own bounds stay behind ours, as a second line.
  nghttp2_option_set_max_continuations(opt, limits_.continuations + 1);
  // The arguments are a burst and a refill per second. With the default of 200 they are 1000 and
  // 200, since 4 * 200 stays under the floor of 1000.
  nghttp2_option_set_stream_reset_rate_limit(opt, std::max<uint64_t>(1000, 4ull * limits_.resetsPerSecond),
                                             limits_.resetsPerSecond);
  nghttp2_option_set_max_outbound_ack(opt, limits_.outboundAcks);
  nghttp2_option_set_max_settings(opt, 16);
  // The HPACK table of our answers' fields stays at the default 4 KiB,
  // whatever size the client allows.
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
  nghttp2_session_server_new2(&session_, cb, this, opt);
  // The session has copied what it needs from the options and the callback table, so both can go
  // now.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.maxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits_.streamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(limits_.headerListSize, 1u << 30))},
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 4096},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  // This only queues the frame. It leaves with the first Send.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // SETTINGS covers stream windows only, so the connection's window is set by this call. 65535 is
  // the size the protocol starts with, hence the floor.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(std::max<uint32_t>(limits_.connectionWindow, 65535)));
}

H2Session::~H2Session() { nghttp2_session_del(session_); }

// Null means the stream is closed or was never opened. Callers treat that as a normal case, since
// a stream can close while its answer is still being prepared.
H2Session::Stream* H2Session::find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

const H2Session::Stream* H2Session::find(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Returns false after ending the connection: by default 200 resets in one window pass and the
// 201st terminates.
bool H2Session::countReset(std::chrono::steady_clock::time_point now) {
  if (now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    resets_ = 0;
    controls_ = 0;
  }
  if (++resets_ <= limits_.resetsPerSecond) return true;
  Terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too many streams reset");
  return false;
}

bool H2Session::countControl() {
  // countReset and countControl share windowStart_, so whichever opens a new window must clear
  // both counters.
  if (now_ - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now_;
    resets_ = 0;
    controls_ = 0;
  }
  if (++controls_ <= limits_.controlFramesPerSecond) return true;
  Terminate(NGHTTP2_ENHANCE_YOUR_CALM, "too many control frames");
  return false;
}

std::string H2HeadText(std::string_view method, std::string_view authority, std::string_view path,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
  // The constant 32 covers the fixed text of the request line, the host line and the final blank
  // line, 22 bytes in all. Each field adds 4 for its colon, space and line end.
  size_t size = method.size() + path.size() + authority.size() + 32;
  for (const auto& [n, v] : fields) size += n.size() + v.size() + 4;
  std::string text;
  text.reserve(size);
  // Method GET, authority h and path /x give the line "GET /x HTTP/1.1" followed by "host: h",
  // then the other fields in the order received.
  text.append(method).append(" ").append(path).append(" HTTP/1.1\r\nhost: ").append(authority).append("\r\n");
  for (const auto& [n, v] : fields) text.append(n).append(": ").append(v).append("\r\n");
  text += "\r\n";
  return text;
}

// Has three outcomes: a reset that Events never hears of, a request marked bad or tooLarge for the
// caller to answer, or a parsed head.
void H2Session::finishHead(Stream& st, bool endStream) {
  st.remoteEnded = endStream;
  if (st.refused) {
    // REFUSED_STREAM tells the client that nothing was processed, so it may send the request
    // again, unlike the PROTOCOL_ERROR used for malformed ones.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  H2Request req;
  req.stream = st.id;
  req.endStream = endStream;
  // A request that went over a limit stopped being stored part way, so missing fields would prove
  // nothing. It skips these checks and gets its 431.
  if (st.malformed.empty() && !st.tooLarge) {
    const bool connect = st.method == "CONNECT";
    if (!(st.pseudoSeen & 1u)) {
      st.malformed = "no :method";
    } else if (connect && (st.pseudoSeen & (2u | 8u))) {
      st.malformed = "CONNECT with :scheme or :path";
    } else if (connect && !(st.pseudoSeen & 4u)) {
      st.malformed = "CONNECT without :authority";
    } else if (!connect && (!(st.pseudoSeen & 2u) || !(st.pseudoSeen & 8u) || st.path.empty())) {
      st.malformed = "no :scheme or :path";
    } else if (!connect && st.scheme != "https" && st.scheme != "http") {
      st.malformed = "unknown :scheme";
    } else if (st.hosts > 1) {
      st.malformed = "more than one Host";
    } else if (st.hosts == 1 && (st.pseudoSeen & 4u) && !EqualFold(st.host, st.authority)) {
      st.malformed = ":authority and Host differ";
    } else if (st.hosts == 0 && !(st.pseudoSeen & 4u)) {
      st.malformed = "neither :authority nor Host";
    }
  }
  if (!st.malformed.empty()) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  if (st.tooLarge) {
    req.status = H2Request::Status::tooLarge;
  } else {
    // Cookie joins the list only now, as a single field, once all its crumbs are in.
    if (st.hasCookie) st.fields.emplace_back("cookie", std::move(st.cookie));
    // When both :authority and Host came, they were found to match above, so either names the same
    // host. Host serves alone when :authority is absent.
    const std::string_view authority = (st.pseudoSeen & 4u) ? st.authority : st.host;
    const std::string_view target = st.method == "CONNECT" ? authority : std::string_view(st.path);
    auto parsed = ParseRequestHead(H2HeadText(st.method, authority, target, st.fields));
    if (!parsed) {
      req.status = H2Request::Status::bad;
      req.error = parsed.error().text();
    } else {
      req.head = std::move(*parsed);
      // The stream ended with its fields, yet they promise a body: "content-length: 5" with
      // END_STREAM is reset, while a length of 0 passes.
      if (endStream && req.head.contentLength.value_or(0) > 0) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_PROTOCOL_ERROR);
        return;
      }
      // A body without Content-Length ends with the stream: to an HTTP/1.1
      // backend it is a body of unknown length.
      if (!endStream && !req.head.contentLength) req.head.chunked = true;
      if (endStream) req.head.chunked = false;
    }
  }
  // The text is freed here, but the stream's share of storedHeaderBytes_ stays charged until
  // streamClose.
  st.fields.clear();
  st.fields.shrink_to_fit();
  // From here on dataChunk passes body bytes to OnBody and streamClose reports the end. Streams
  // reset above never reach this, so Events gets no close for a request it was not told about.
  st.delivered = true;
  events_.OnRequest(std::move(req));
  if (endStream && find(st.id) != nullptr) events_.OnBodyEnd(st.id);
}

bool H2Session::Receive(std::string_view bytes, std::chrono::steady_clock::time_point now) {
  if (failed_) return false;
  // Stored before parsing, because the callbacks run inside the next call and count against this
  // time.
  now_ = now;
  const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // A callback that called Terminate also makes rv negative. Its code and reason are already
  // recorded, so only errors the library found itself are translated here.
  if (rv < 0 && !failed_) {
    switch (rv) {
      case NGHTTP2_ERR_FLOODED:
        Terminate(NGHTTP2_ENHANCE_YOUR_CALM, "flood of frames");
        break;
      case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
        Terminate(NGHTTP2_PROTOCOL_ERROR, "no HTTP/2 connection preface");
        break;
      default:
        Terminate(NGHTTP2_INTERNAL_ERROR, nghttp2_strerror(static_cast<int>(rv)));
    }
  }
  return !failed_ && nghttp2_session_want_read(session_) != 0;
}

size_t H2Session::Send(std::string& out, size_t max) {
  size_t total = 0;
  // The total is tested before each chunk and a chunk is appended whole, so the last one may carry
  // it past max: with max 100 and chunks of 60, the result is 120.
  while (total < max) {
    const uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    // Copied at once, since the library's pointer holds only until the next call to
    // nghttp2_session_mem_send.
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  }
  return total;
}

bool H2Session::WantsWrite() const { return nghttp2_session_want_write(session_) != 0; }

bool H2Session::Finished() const {
  // A queued GOAWAY still counts as something to write, so this stays false until Send has taken
  // it.
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

bool H2Session::Respond(int32_t id, unsigned status, const std::vector<std::pair<std::string, std::string>>& fields,
                        bool withBody) {
  Stream* st = find(id);
  if (st == nullptr) return false;
  char code[4] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                  static_cast<char>('0' + status % 10), 0};
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 1);
  // The pairs only point at code and at the caller's strings. Without the no-copy flags nghttp2
  // copies them on submit, so they need to last only until this function returns.
  const auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", std::string_view(code, 3)));
  for (const auto& [n, v] : fields) nva.push_back(nv(n, v));
  nghttp2_data_provider provider{};
  provider.read_callback = H2Callbacks::readBody;
  // Without a provider the HEADERS frame itself ends the stream. With one, readBody looks the
  // stream up by id, and an empty queue simply defers it until Write or End.
  return nghttp2_submit_response(session_, id, nva.data(), nva.size(), withBody ? &provider : nullptr) == 0;
}

void H2Session::Informational(int32_t id, unsigned status) {
  if (find(id) == nullptr) return;
  char code[3] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                  static_cast<char>('0' + status % 10)};
  nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")), reinterpret_cast<uint8_t*>(code), 7, 3,
                NGHTTP2_NV_FLAG_NONE};
  // No END_STREAM flag is set, so the stream stays open for the final answer from Respond.
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, id, nullptr, &nv, 1, nullptr);
}

void H2Session::Write(int32_t id, std::string_view data) {
  Stream* st = find(id);
  if (st == nullptr || st->ended || data.empty()) return;
  st->out.append(data);
  // All the data is accepted even above the mark. The caller is expected to watch Buffered and
  // wait for OnWritable.
  if (st->buffered() >= kOutputHigh) st->waitingRoom = true;
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(session_, id);
  }
}

void H2Session::End(int32_t id) {
  Stream* st = find(id);
  if (st == nullptr || st->ended) return;
  // Bytes already queued still go out: readBody signals the end only when the buffer is empty. If
  // the stream is deferred, resuming it lets an empty last frame carry that end.
  st->ended = true;
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(session_, id);
  }
}

size_t H2Session::Buffered(int32_t id) const {
  const Stream* st = find(id);
  return st == nullptr ? 0 : st->buffered();
}

void H2Session::Reset(int32_t id, uint32_t code) {
  // This only queues the frame. The stream leaves the map later, in streamClose.
  if (find(id) != nullptr) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
}

void H2Session::Consumed(int32_t id, size_t n) {
  Stream* st = find(id);
  if (st == nullptr) return;  // given back when the stream closed
  // Capped at what is outstanding, so counting the same bytes twice cannot open the window further
  // than was received.
  n = std::min(n, st->unconsumed);
  st->unconsumed -= n;
  nghttp2_session_consume(session_, id, n);
}

void H2Session::Shutdown() {
  if (failed_) return;
  // Names the last stream the library processed, so the client can tell which requests were taken
  // up and which it may send elsewhere.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void H2Session::Terminate(uint32_t code, std::string reason) {
  // Only the first call counts, so the code and reason kept are those of the original cause and
  // not of errors that follow from it.
  if (failed_) return;
  failed_ = true;
  goawayCode_ = code;
  reason_ = std::move(reason);
  // Queues the GOAWAY. The caller must still drain Send for the client to receive it.
  nghttp2_session_terminate_session(session_, code);
}

}  // namespace kova
