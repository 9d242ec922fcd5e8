// Writing JSON text: strings that are always valid UTF-8 JSON, whatever bytes
// a client sent.
#pragma once

#include <string>
#include <string_view>

namespace kova {

// Appends s as a JSON string: a double-quoted literal in which the quote, the
// backslash and control characters are escaped, and every byte that is not
// part of valid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace kova
