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

// The same for a whole message built by us: the colour sequences we add
// (ESC "[" digits and ";" "m") are kept, and so is one final line feed.
std::string EscapeLogLine(std::string_view message);
// EscapeLogLine appending to out.
void AppendEscapedLogLine(std::string& out, std::string_view message);

}  // namespace kova
