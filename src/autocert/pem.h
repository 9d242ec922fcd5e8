// Base64 and the PEM textual encoding (RFC 4648, RFC 7468).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::autocert {

std::string Base64Encode(std::string_view data);
// Standard alphabet with padding; whitespace is not allowed here.
std::optional<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding, as JWS wants it.
std::string Base64URLEncode(std::string_view data);
std::optional<std::string> Base64URLDecode(std::string_view text);

struct PEMBlock {
  std::string type;
  std::string bytes;
};

// One block: begin line, base64 body in 64-character lines, end line.
std::string PEMEncode(std::string_view type, std::string_view der);

// Decodes the first block in data; text before its begin line is skipped.
// rest is what follows the block's end line (the line break included).
// No block: std::nullopt and rest is data.
std::optional<PEMBlock> PEMDecode(std::string_view data, std::string_view* rest);

}  // namespace kova::autocert
