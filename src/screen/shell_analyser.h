// The shell analyser: does a value, handed to sh/bash or cmd.exe, run a
// command? It reads the value as the shell would in each place it can land
// (a bare argument, inside '…', inside "…"), and reports a command word
// (a program a shell would run, or a path to one, after the shell's own
// unquoting) at a position where the shell starts a new command: after a
// separator, a pipe, a newline or inside a substitution. A word like `sleep`
// in prose is no command; `; sleep 5` is.
#pragma once

#include <optional>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

std::optional<Finding> analyseShell(std::string_view value);

// The bytes after which, or at which, a shell may start a command.
inline constexpr std::string_view kShellSpecialBytes = ";|&\n\r`$<(\\";

// The same, for a caller that knows already whether value holds any of
// kShellSpecialBytes.
std::optional<Finding> analyseShell(std::string_view value, bool special);

}  // namespace kova
