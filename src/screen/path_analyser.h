// The path analyser: does a value, used as a file name by a backend, climb
// above the directory it is meant for, or name a file that holds secrets or
// runs code? It first reads the value as backends and file systems do
// (NormalisePath), then judges the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

// The path as the most lenient backend and file system would resolve it:
// 1. percent-decoding, %XX and IIS's %uXXXX, repeated while it changes, at
//    most kPathDecodeRounds times (double-decoding backends);
// 2. UTF-8 read leniently: overlong forms of ASCII (%c0%ae, %e0%80%ae) are
//    that ASCII byte; fullwidth forms (U+FF01..U+FF5E) and the slash look-
//    alikes U+2215, U+2216, U+2044, U+FE68 are their ASCII twins, the
//    ellipsis U+2026 is three dots (NFKC); a lone C0 or C1 byte (never
//    valid UTF-8) is dropped; other bytes stay as they are;
// 3. everything from the first NUL on is cut (C strings end there);
// 4. backslashes are separators;
// 5. per segment: a path parameter from ";" on is cut (`..;/`, Tomcat), an
//    NTFS stream from "::$" on is cut (`x.asp::$DATA`); a segment of dots and
//    spaces only is "." with one dot, ".." with two or more (`....//` that a
//    single strip of "../" leaves as "../"), empty with none; any other
//    segment loses its trailing dots and spaces (Windows);
// 6. empty and "." segments go; ".." takes the segment before it away, and
//    stays in the result when there is none (a path that climbs above its
//    start keeps every such "..", absolute or not).
// The result starts with "/" when the path does, its segments joined by "/",
// and ends with "/" when the path did and something is left.
inline constexpr int kPathDecodeRounds = 3;
std::string NormalisePath(std::string_view value);

std::optional<Finding> analysePath(std::string_view value);

// The base64 reading of analysePath alone, for a value of letters, digits
// and "_" that is no path as it stands: "Li4vLi4vZXRjL3Bhc3N3ZA".
std::optional<Finding> analysePathBase64(std::string_view value);

}  // namespace kova
