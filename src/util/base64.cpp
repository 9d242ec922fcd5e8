/*
 * Turns bytes into Base64 text and back through one encoder and one decoder, which the public
 * functions call with an alphabet and a padding flag. The decoder returns nullopt on the first
 * breach of the format, never a partial result. Neither keeps state between calls.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace kova {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from sign-extending over the other bits of v.
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t left = data.size() - i;
  // One or two bytes are left, filled up with zero bits: "A" (0x41) gives indexes 16 and 16, so
  // "QQ==", or "QQ" without padding.
  if (left > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (left == 2) v |= uint8_t(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (left == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(left == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, const char* alphabet, bool pad) {
  std::array<int8_t, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; i++) table[uint8_t(alphabet[i])] = int8_t(i);
  if (pad) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t n = 0;
    // At most two '=' go; one left over or inside the text fails the table lookup below.
    while (n < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      n++;
    }
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // acc takes six bits a character, and bits counts those not yet written: "QQ" yields 0x41 and
  // leaves 0000, while "QR" leaves 0001 and is refused.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[uint8_t(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::optional<std::string> Base64Decode(std::string_view text) { return decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return encode(data, kURL, false); }
std::optional<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURL, false); }

}  // namespace kova
