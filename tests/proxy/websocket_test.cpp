/*
 * Tests the handshake check, the accept key, the close frame and FrameMeter, which takes raw bytes
 * and tells how many may be passed on and what rule was broken. frame() builds wire bytes by hand
 * and feed() hands them to a meter, so usable can be compared with the length of a joined stream.
 * A meter keeps state between calls, such as an open message and a fault, so each case starts a
 * new one.
 */
#include "proxy/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova {
namespace {

using Fault = FrameMeter::Fault;

// A frame header (and payload of n bytes of 'x' when withPayload) as the wire carries it.
std::string frame(unsigned opcode, uint64_t n, bool fin = true, bool masked = true, bool withPayload = true) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const char bit = masked ? '\x80' : 0;
  // Mask bit aside, 5 fits in the second byte, 126 becomes 126, 0x00, 0x7e, and 70000 becomes 127
  // and eight bytes ending 01 11 70, high byte first.
  if (n < 126) {
    out += static_cast<char>(bit | static_cast<char>(n));
  } else if (n < 65536) {
    out += static_cast<char>(bit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  if (masked) out += "\x01\x02\x03\x04";
  // Leaving the payload out lets a header claim a length near 2^64, which no string could hold.
  if (withPayload) out.append(static_cast<size_t>(n), 'x');
  return out;
}

FrameMeter::Step feed(FrameMeter& m, const std::string& s) {
  return m.Feed(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(WebSocketHandshake, ValidOnlyWithEveryPart) {
  const auto headers = [](std::vector<std::pair<std::string, std::string>> fields) {
    Headers h;
    for (auto& [k, v] : fields) h.Add(k, v);
    return h;
  };
  const std::vector<std::pair<std::string, std::string>> good = {{"Upgrade", "websocket"},
                                                                 {"Connection", "keep-alive, Upgrade"},
                                                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                                 {"Sec-WebSocket-Version", "13"}};
  EXPECT_TRUE(IsWebSocketHandshake("GET", 11, headers(good)));
  EXPECT_FALSE(IsWebSocketHandshake("POST", 11, headers(good)));
  EXPECT_FALSE(IsWebSocketHandshake("GET", 10, headers(good)));
  // Each part spoiled in turn.
  const struct {
    // Index into good. The value "upgrades" shows that Connection is matched by whole token, not
    // by substring.
    size_t field;
    std::string value;
  } spoiled[] = {
      {0, "h2c"},         {1, "keep-alive"}, {1, "upgrades"}, {2, "c2hvcnQ="},  // 5 bytes, not 16
      {2, "not base64!"}, {3, "8"},
  };
  for (const auto& s : spoiled) {
    auto fields = good;
    fields[s.field].second = s.value;
    EXPECT_FALSE(IsWebSocketHandshake("GET", 11, headers(fields))) << fields[s.field].first << ": " << s.value;
  }
  // Case and white space as RFC 9110 allows them.
  auto loose = good;
  loose[0].second = "WebSocket";
  loose[1].second = "UPGRADE";
  EXPECT_TRUE(IsWebSocketHandshake("GET", 11, headers(loose)));
  // A key given twice is no key.
  auto twice = good;
  twice.push_back({"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="});
  EXPECT_FALSE(IsWebSocketHandshake("GET", 11, headers(twice)));
}

TEST(WebSocketHandshake, AcceptOfTheStandardsExample) {
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(FrameMeter, PassesFramesOfEveryLengthForm) {
  FrameMeter m(true, 1 << 20);
  // With the mask the headers take 6, 8 or 14 bytes, so this is 11 + 134 + 70014 + 131 + 8 = 70298
  // bytes.
  const std::string stream = frame(1, 5) + frame(2, 126) + frame(2, 70000) + frame(9, 125) + frame(8, 2);
  const auto step = feed(m, stream);
  EXPECT_EQ(step.fault, Fault::None);
  EXPECT_EQ(step.usable, stream.size());
  EXPECT_TRUE(m.atBoundary());
}

TEST(FrameMeter, HoldsAHeaderSplitAcrossReadsUntilItIsWhole) {
  const std::string f = frame(2, 70000);
  // Every cut inside the 14 header bytes: nothing of the header goes until it is whole.
  for (size_t cut = 1; cut < 14; ++cut) {
    FrameMeter m(true, 1 << 20);
    // With usable at 0 the caller keeps these bytes and sends them again, so the meter must not
    // remember them or it would count them twice.
    EXPECT_EQ(feed(m, f.substr(0, cut)).usable, 0u) << cut;
    const auto step = feed(m, f);  // the caller puts the kept bytes first
    EXPECT_EQ(step.usable, f.size()) << cut;
    EXPECT_EQ(step.fault, Fault::None);
  }
  // Payload may go a byte at a time.
  FrameMeter m(true, 1 << 20);
  // A header of 6 bytes and a payload of 3: after the first 7 bytes two are still due, so the
  // meter is inside a frame.
  const std::string g = frame(1, 3);
  EXPECT_EQ(feed(m, g.substr(0, 7)).usable, 7u);
  EXPECT_FALSE(m.atBoundary());
  EXPECT_EQ(feed(m, g.substr(7, 1)).usable, 1u);
  EXPECT_EQ(feed(m, g.substr(8)).usable, 1u);
  EXPECT_TRUE(m.atBoundary());
}

TEST(FrameMeter, FaultsStopAtTheOffendingFrame) {
  constexpr uint64_t kMax = 1000;
  // good must pass and bad must stop. 600 + 401 is one over kMax. The 64-bit length is 2^64 - 101,
  // and adding 600 would wrap to 499, which looks small. Fault::Unmasked also covers a masked
  // frame from the server.
  const struct Case {
    const char* name;
    bool fromClient;
    std::string good, bad;
    Fault fault;
  } cases[] = {
      {"message over the bound", true, frame(1, 10), frame(2, kMax + 1), Fault::TooLarge},
      {"fragments over the bound together", true, frame(2, 600, false), frame(0, 401), Fault::TooLarge},
      {"a 64-bit length that would wrap the sum", true, frame(2, 600, false),
       frame(0, ~uint64_t{0} - 100, true, true, false), Fault::TooLarge},
      {"unmasked from the client", true, frame(1, 3), frame(1, 3, true, false), Fault::Unmasked},
      {"masked from the server", false, frame(1, 3, true, false), frame(1, 3), Fault::Unmasked},
      {"fragmented ping", true, "", frame(9, 3, false), Fault::BadControl},
      {"ping over 125 bytes", true, "", frame(9, 126), Fault::BadControl},
      {"continuation with nothing open", true, frame(1, 3), frame(0, 3), Fault::BadSequence},
      {"new message inside a fragmented one", true, frame(1, 3, false), frame(2, 3), Fault::BadSequence},
      {"reserved data opcode", true, "", frame(3, 1), Fault::BadOpcode},
      {"reserved control opcode", true, "", frame(11, 1), Fault::BadOpcode},
  };
  for (const auto& c : cases) {
    FrameMeter m(c.fromClient, kMax);
    // The valid frame at the end must not be counted: usable stops at the first byte of the bad
    // one.
    const auto step = feed(m, c.good + c.bad + frame(1, 1, true, c.fromClient));
    EXPECT_EQ(step.fault, c.fault) << c.name;
    EXPECT_EQ(step.usable, c.good.size()) << c.name;
    EXPECT_EQ(feed(m, frame(1, 1)).fault, c.fault) << c.name << ": a fault stays";
  }
}

TEST(FrameMeter, ControlFramesBetweenFragmentsAndTheBoundPerMessage) {
  FrameMeter m(true, 1000);
  // Two messages of 1000 bytes each: the bound is per message, not per tunnel.
  const std::string s = frame(1, 500, false) + frame(9, 125) + frame(0, 500) + frame(2, 1000);
  const auto step = feed(m, s);
  EXPECT_EQ(step.fault, Fault::None);
  EXPECT_EQ(step.usable, s.size());
}

TEST(CloseFrame, CarriesTheCode) {
  // 1009 is 0x03f1 and 1002 is 0x03ea. The second literal holds zero bytes, so without its length
  // std::string would stop at the first of them.
  EXPECT_EQ(CloseFrame(1009, false), std::string("\x88\x02\x03\xf1", 4));
  EXPECT_EQ(CloseFrame(1002, true), std::string("\x88\x82\0\0\0\0\x03\xea", 8));
}

}  // namespace
}  // namespace kova
