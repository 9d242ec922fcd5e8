// Client text made safe for a log line: no byte of it can end the line,
// start a second one or reach the operator's terminal as a control sequence.
#pragma once

#include <string>
#include <string_view>

namespace kova {

// Control characters written as escapes: C0 and DEL as \n, \r, \t or \xHH
// (ESC is \x1b), C1 characters (U+0080..U+009F) as \u0080.., and bytes that
// are not part of valid UTF-8 as \xHH. Everything else is kept.
std::string EscapeLogText(std::string_view text);

// Client text cut so that its escaped form takes about budget bytes at
// most: the longest start of text within the budget (never half a UTF-8
// character), then " ... [N bytes]" with the full length. Text within the
// budget comes back whole. The cut text is escaped as usual where it is
// written; 0xFF bytes cost four each, so the line stays as short as the
// budget whatever the bytes.
std::string CutLogText(std::string_view text, size_t budget);
// Client text for a log line: cut to about budget bytes, then escaped.
inline constexpr size_t kLoggedTextBytes = 1024;
std::string EscapeLogExcerpt(std::string_view text, size_t budget = kLoggedTextBytes);

// The same for a whole message built by us: the colour sequences we add
// (ESC "[" digits and ";" "m") are kept, and so is one final line feed.
std::string EscapeLogLine(std::string_view message);
// EscapeLogLine appending to out.
void AppendEscapedLogLine(std::string& out, std::string_view message);

}  // namespace kova
