// Whole-buffer gzip for the body filter, with a cap on the inflated size so a
// small compressed body cannot expand without bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kova {

// Errors: "Reader on gzip body: ..." when the header is unreadable, "Read gzip
// body: ..." when the stream breaks off, is corrupt or inflates past maxOut;
// tooLarge (when given) tells the last case from the others.
Result<std::string> GunzipBody(std::string_view in, size_t maxOut, bool* tooLarge = nullptr);
// gzip at the default level.
std::string GzipBody(std::string_view in);

}  // namespace kova
