// Request bodies under a content coding (RFC 9110 section 8.4): decoded
// before they are screened, and forwarded decoded, without the coding, so
// that what the backend reads is what was judged.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "util/request.h"

namespace kova {

enum class Coding { Identity, Gzip, Deflate, Brotli, Unsupported };

// The coding the Content-Encoding fields name, all of them together:
// "identity" and empty members count for nothing, gzip and x-gzip are one
// coding, and a stack of two or more codings, or any other name, is
// Unsupported.
Coding RequestCoding(const Headers& h);

enum class DecodeStatus {
  Done,      // decoded whole within the limit
  TooLarge,  // decodes to more than the limit
  Corrupt,   // not data of that coding, cut short, or bytes after its end
  NoMemory,  // the caller's allowance refused room for the decoded bytes
};

// Asked for room before the decoded body grows to total bytes; false stops
// the decoding (NoMemory). Lets a caller hold the decoded bytes against a
// process-wide allowance as they are made.
using ReserveRoom = std::function<bool(size_t total)>;

struct Decoded {
  DecodeStatus status = DecodeStatus::Done;
  std::string body;
  std::string detail;  // why, when not done
};

// Decodes in, a whole body, producing at most maxOut bytes. gzip may hold
// several members, one after another; deflate is the zlib format, or raw
// deflate data as some clients send it.
Decoded DecodeBody(Coding coding, std::string_view in, size_t maxOut, const ReserveRoom& reserve = {});

enum class BodyCodingOutcome { Plain, Decoded, Unsupported, TooLarge, Corrupt, NoMemory };

// Replaces r's body by its decoding when it carries a coding: the
// Content-Encoding fields go and Content-Length is set to the decoded
// length. A body not read whole is left alone (it is refused as too large
// to screen). Only a Decoded or Plain request may go on.
BodyCodingOutcome DecodeRequestBody(Request& r, size_t maxDecoded, std::string* detail = nullptr,
                                    const ReserveRoom& reserve = {});

}  // namespace kova
