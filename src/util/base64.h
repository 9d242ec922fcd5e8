// Base64 in the standard and the URL-safe alphabets (RFC 4648).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova {

std::string Base64Encode(std::string_view data);
// Standard alphabet with padding, canonical (unused bits zero); white space
// is not allowed here.
std::optional<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding, as JWS wants it.
std::string Base64URLEncode(std::string_view data);
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace kova
