/*
 * Recognises WebSocket handshakes, derives the accept value for a key, meters the frames of a
 * tunnel and builds close frames. The handshake check works on the client's headers alone, while
 * the accept value lets Transport::Filter compare a backend's 101 with the key the client sent.
 * The meter keeps its place between calls, so one instance must see a single direction's bytes in
 * order, with unconsumed bytes fed again.
 */
#include "proxy/websocket.h"

#include <openssl/sha.h>

#include "util/base64.h"
#include "util/helpers.h"

namespace kova {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any value of the named field holds token among its comma-separated tokens.
bool hasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.Values(name)) {
    size_t pos = 0;
    // The bound includes v.size() because a trailing comma leaves pos there; substr then yields an
    // empty token, and the loop ends.
    while (pos <= v.size()) {
      const size_t comma = v.find(',', pos);
      const std::string_view t =
          trim(v.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
      if (EqualFold(t, token)) return true;
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  return false;
}

}  // namespace

bool IsWebSocketHandshake(std::string_view method, unsigned version, const Headers& h) {
  if (method != "GET" || version != 11) return false;
  if (!hasToken(h, "Upgrade", "websocket") || !hasToken(h, "Connection", "upgrade")) return false;
  const auto keys = h.Values("Sec-WebSocket-Key");
  const auto versions = h.Values("Sec-WebSocket-Version");
  // A repeated key or version field fails here, so there is never a choice of which value to
  // judge.
  if (keys.size() != 1 || versions.size() != 1 || trim(versions.front()) != "13") return false;
  const auto key = Base64Decode(trim(keys.front()));
  return key && key->size() == 16;
}

std::string WebSocketAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // Trimmed as in the handshake check, so padding around the field value does not change the
  // digest.
  std::string text(trim(key));
  text += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

FrameMeter::Step FrameMeter::Feed(const unsigned char* data, size_t n) {
  Step out;
  // A fault is final: usable stays 0, so nothing after it is forwarded.
  if (fault_ != Fault::None) {
    out.fault = fault_;
    return out;
  }
  size_t at = 0;
  while (at < n) {
    if (payloadLeft_ > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, n - at));
      payloadLeft_ -= take;
      at += take;
      continue;
    }
    // A frame header: 2 bytes, then 2 or 8 of extended length, then 4 of mask.
    if (n - at < 2) break;
    const unsigned char b0 = data[at], b1 = data[at + 1];
    const bool fin = (b0 & 0x80) != 0;
    const unsigned opcode = b0 & 0x0f;
    const bool masked = (b1 & 0x80) != 0;
    const unsigned len7 = b1 & 0x7f;
    // For example, the bytes 81 FE 01 00 give len7 126, so two length bytes follow: the length is
    // 256 and, with the mask, the header takes 8 bytes.
    const size_t lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const size_t headerSize = 2 + lengthBytes + (masked ? 4 : 0);
    if (n - at < headerSize) break;
    uint64_t length = len7;
    if (lengthBytes > 0) {
      length = 0;
      for (size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | data[at + 2 + i];
    }
    Fault f = Fault::None;
    if (masked != fromClient_) {
      f = Fault::Unmasked;
    } else if (opcode >= 8) {
      if (opcode > 10)
        f = Fault::BadOpcode;
      else if (!fin || length > 125)
        f = Fault::BadControl;
    } else if (opcode == 0) {
      if (!inMessage_) f = Fault::BadSequence;
    } else if (opcode == 1 || opcode == 2) {
      if (inMessage_)
        f = Fault::BadSequence;
      else
        messageSize_ = 0;
    } else {
      f = Fault::BadOpcode;
    }
    // Control frames skip this: they may arrive between fragments and must not alter the open
    // message's size or state. With max_ 100 and 60 bytes counted, a fragment of 50 fails, as 60
    // exceeds 100 - 50.
    if (f == Fault::None && opcode < 8) {
      // Checked before adding, so that a 64-bit length cannot wrap the sum.
      if (length > max_ || messageSize_ > max_ - length)
        f = Fault::TooLarge;
      else {
        messageSize_ += length;
        inMessage_ = !fin;
      }
    }
    if (f != Fault::None) {
      fault_ = f;
      out.fault = f;
      // Stops before the offending header, so the frames ahead of it can still go out whole.
      out.usable = at;
      return out;
    }
    payloadLeft_ = length;
    at += headerSize;
  }
  // Less than n only when a partial header ends the input.
  out.usable = at;
  return out;
}

std::string CloseFrame(uint16_t code, bool masked) {
  std::string out;
  out += static_cast<char>(0x88);
  out += static_cast<char>((masked ? 0x80 : 0) | 2);
  // The code goes high byte first: 1000 becomes 03 E8, making the unmasked frame 88 02 03 E8.
  const unsigned char payload[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xff)};
  // The mask key is all zero: a masked frame whose payload reads as is.
  if (masked) out.append(4, '\0');
  out += static_cast<char>(payload[0]);
  out += static_cast<char>(payload[1]);
  return out;
}

}  // namespace kova
