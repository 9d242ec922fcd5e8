// CR/LF injection: a decoded value that, written into a response or request
// header (a redirect target, a cookie, a log line forwarded as a header),
// starts a header of its own or ends the header block.
#pragma once

#include <optional>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

// A line break (CR, LF, or a code point whose low byte is CR or LF, such as
// U+560A, which servers that keep only the low byte of a character turn into
// one) followed by a header field of a header that matters ("header
// injection"), an HTTP request or status line ("request splitting",
// "response splitting"), or an empty line followed by markup ("response
// splitting"). Multi-line prose is not a finding. Finding analyser "CRLF".
std::optional<Finding> analyseCRLF(std::string_view value);

}  // namespace kova
