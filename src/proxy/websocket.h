// WebSocket pass-through (RFC 6455): which requests are handshakes, the
// answer that proves a backend took one, and a meter that reads the frame
// headers of one direction of a tunnel as the bytes go by, to bound the
// size of a message and to refuse what no endpoint may send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/request.h"

namespace kova {

// A valid opening handshake: GET over HTTP/1.1 asking to upgrade to
// "websocket" (in Upgrade, and "upgrade" among the Connection tokens), with a
// Sec-WebSocket-Key of 16 bytes in base64 and Sec-WebSocket-Version 13.
bool IsWebSocketHandshake(std::string_view method, unsigned version, const Headers& h);

// The Sec-WebSocket-Accept value that answers key.
std::string WebSocketAccept(std::string_view key);

// Reads one direction's frames. Feed takes the bytes in order and says how
// many of them may go on: complete frame headers and the payload they
// announce. A frame header that is not all there yet is left for the next
// call (the caller keeps those bytes and puts them first), so a tunnel that
// is cut for a fault ends on a frame boundary and a close frame may follow.
class FrameMeter {
 public:
  enum class Fault {
    None,
    TooLarge,     // a message's payload would pass the bound
    Unmasked,     // a client frame without a mask (or a server frame with one)
    BadControl,   // a control frame fragmented or over 125 bytes
    BadSequence,  // a continuation with no message open, or a new message inside one
    BadOpcode,    // an opcode RFC 6455 reserves
  };
  struct Step {
    size_t usable = 0;  // bytes from the start that may be forwarded
    Fault fault = Fault::None;
  };

  // fromClient: the frames must be masked; maxMessage: the most payload
  // bytes of one message, its fragments together.
  FrameMeter(bool fromClient, uint64_t maxMessage) : fromClient_(fromClient), max_(maxMessage) {}

  Step Feed(const unsigned char* data, size_t n);

  // Once a fault was found every later call returns it.
  Fault fault() const { return fault_; }
  // Everything fed so far ended a frame header's payload: no frame is half sent.
  bool atBoundary() const { return payloadLeft_ == 0; }

 private:
  bool fromClient_;
  uint64_t max_;
  uint64_t payloadLeft_ = 0;  // of the frame under way
  uint64_t messageSize_ = 0;  // of the data message under way
  bool inMessage_ = false;    // a fragmented data message awaits its last frame
  Fault fault_ = Fault::None;
};

// The close frame (status code only) one side of the tunnel is sent when
// the proxy ends it; masked (with a fixed key, as nothing here is secret)
// for the server side.
std::string CloseFrame(uint16_t code, bool masked);

}  // namespace kova
