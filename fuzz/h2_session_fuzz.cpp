// The HTTP/2 session on hostile bytes, answered by a fake backend. The input
// is cut into reads of the sizes its first bytes choose, fed after the
// connection preface (or not, when the first byte says so), with the clock
// moving between reads. Every request that comes up must have one meaning
// (a method, a host, a target of its form, no connection fields, one
// Cookie), what the session sends must be a run of well-formed frames, and
// what it holds must stay within its bounds. Any breach aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "server/h2_session.h"
#include "util/request.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Backend : kova::H2Session::Events {
  kova::H2Session* session = nullptr;
  std::map<int32_t, size_t> bodies;
  unsigned seen = 0;
  void OnRequest(kova::H2Request&& req) override {
    ++seen;
    if (req.status == kova::H2Request::Status::ok) {
      const kova::RequestHead& h = req.head;
      check(!h.method.empty());
      check(!h.host.empty());
      check(h.method == "CONNECT" || h.target == "*" || (!h.target.empty() && h.target[0] == '/'));
      check(h.fields.Values("Host").size() == 1);
      check(h.fields.Values("Cookie").size() <= 1);
      for (const char* name : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"})
        check(!h.fields.Has(name));
      check(!(req.endStream && h.chunked));
    } else {
      check(req.head.fields.size() == 0);
    }
    // Some answers come at once, some after the body, some never.
    switch (req.stream % 3) {
      case 0:
        session->Respond(req.stream, 200, {{"content-type", "text/plain"}}, true);
        session->Write(req.stream, std::string(req.stream % 70000, 'b'));
        session->End(req.stream);
        break;
      case 1:
        bodies[req.stream] = 0;
        break;
      default:
        break;
    }
  }
  void OnBody(int32_t stream, std::string_view data) override {
    bodies[stream] += data.size();
    session->Consumed(stream, data.size() / 2 + 1);
  }
  void OnBodyEnd(int32_t stream) override {
    if (stream % 3 == 1) session->Respond(stream, 204, {}, false);
  }
  void OnStreamClose(int32_t stream, uint32_t) override { bodies.erase(stream); }
};

// The output is whole frames of at most the default frame size.
void checkFrames(std::string& pending, std::string_view more) {
  pending.append(more);
  size_t at = 0;
  while (pending.size() - at >= 9) {
    const size_t len = static_cast<uint8_t>(pending[at]) << 16 | static_cast<uint8_t>(pending[at + 1]) << 8 |
                       static_cast<uint8_t>(pending[at + 2]);
    check(len <= 16384);
    check(static_cast<uint8_t>(pending[at + 3]) <= 9);  // the types of RFC 9113, nothing else
    if (pending.size() - at < 9 + len) break;
    at += 9 + len;
  }
  pending.erase(0, at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  kova::H2Limits limits;
  limits.maxStreams = 8;
  limits.headerListSize = 4096;
  limits.fieldLimit = 16;
  limits.streamWindow = 16384;
  limits.connectionWindow = 65535;
  limits.resetsPerSecond = 20;
  limits.controlFramesPerSecond = 50;
  limits.continuations = 4;
  Backend backend;
  kova::H2Session session(limits, backend);
  backend.session = &session;

  const bool preface = (data[0] & 1) == 0;
  const size_t step = 1 + data[1] % 64;
  data += 2;
  size -= 2;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::string out, pending;
  // The connection preface and an empty SETTINGS frame, as clients begin.
  if (preface) session.Receive(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0", 33), now);
  for (size_t at = 0; at < size; at += step) {
    const std::string_view chunk(reinterpret_cast<const char*>(data) + at, std::min(step, size - at));
    const bool more = session.Receive(chunk, now);
    out.clear();
    session.Send(out, 1 << 20);
    checkFrames(pending, out);
    check(session.OpenStreams() <= limits.maxStreams + 1);
    if (!more) break;
    now += std::chrono::milliseconds(chunk[0] & 0x3f ? 7 : 1100);
  }
  return 0;
}
