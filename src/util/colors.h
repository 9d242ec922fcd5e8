// ANSI colours for the console. Colour is on only when standard output is a
// terminal, TERM is not "dumb" and the process is no systemd service
// (neither JOURNAL_STREAM nor INVOCATION_ID is set); the decision is made
// once, at first use. Log files never get the sequences (the loggers leave
// them out).
#pragma once

#include <string>
#include <string_view>

namespace kova::color {

bool Enabled();
// Tests force the decision; nothing else calls this.
void SetEnabledForTesting(bool on);

std::string Red(std::string_view s);
std::string HiRed(std::string_view s);
std::string Yellow(std::string_view s);
std::string Green(std::string_view s);
std::string Cyan(std::string_view s);
std::string HiCyan(std::string_view s);
std::string Magenta(std::string_view s);
std::string HiMagenta(std::string_view s);

// Raw sequences for switching the console colour across several lines.
std::string_view SetMagenta();
std::string_view SetHiMagenta();
std::string_view Reset();

}  // namespace kova::color
