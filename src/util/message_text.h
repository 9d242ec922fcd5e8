// The text forms of our messages: lists as "[a b]", maps as "map[k:v]",
// quoted strings as double-quoted literals with backslash escapes, durations
// as "12h0m0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

// "[" items separated by single spaces "]".
std::string FormatList(const std::vector<std::string>& items);

// "map[" key:value pairs separated by single spaces "]", keys in ascending order.
std::string FormatMap(const std::map<std::string, std::string>& m);
std::string FormatMap(const std::map<std::string, std::vector<std::string>>& m);

// "true" or "false".
constexpr std::string_view FormatBool(bool b) { return b ? "true" : "false"; }

// A double-quoted literal with backslash escapes: \a \b \f \n \r \t \v, \"
// and \\; \xNN (two lower-case hex digits) for each byte that is not valid
// UTF-8 and for the other ASCII control characters; \uNNNN or \UNNNNNNNN for
// other unprintable characters; printable UTF-8 kept as it is.
std::string Quote(std::string_view s);

// A duration of nanoseconds as hours, minutes and seconds with unit letters,
// largest unit first: 12h0m0s, 1m30s, 1.5s, 250ms, 0s.
std::string FormatDuration(int64_t nanoseconds);
inline std::string FormatDuration(std::chrono::nanoseconds d) { return FormatDuration(d.count()); }

}  // namespace kova
