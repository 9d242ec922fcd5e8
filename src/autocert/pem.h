// The PEM textual encoding (RFC 7468), and the base64 it is built on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/base64.h"

namespace kova::autocert {

using kova::Base64Decode;
using kova::Base64Encode;
using kova::Base64URLDecode;
using kova::Base64URLEncode;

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
