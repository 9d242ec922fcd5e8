/*
 * Wraps text in ANSI colour sequences, or hands it back plain when colour is off. The colour
 * functions and the raw sequences all ask Enabled, which reads one process-wide flag. After a raw
 * Set call the colour stays on until the caller writes Reset.
 */
#include "util/colors.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kova::color {
namespace {

// A variable that is set but empty counts as not set.
bool set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

int detect() {
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
  // A service's output is the journal's (JOURNAL_STREAM), or at least a
  // unit's (INVOCATION_ID), even when systemd hands it a terminal.
  if (set("JOURNAL_STREAM") || set("INVOCATION_ID")) return 0;
  return (::isatty(STDOUT_FILENO) != 0 && !dumb) ? 1 : 0;
}

// The local static runs detect at the first call, even when that call comes from
// SetEnabledForTesting, whose store then replaces the result.
std::atomic<int>& state() {
  static std::atomic<int> s{detect()};
  return s;
}

std::string wrap(std::string_view code, std::string_view s) {
  if (!Enabled()) return std::string(s);
  std::string out;
  // The two sequences add 9 bytes for a two-digit code, so 12 spare bytes avoid a second
  // allocation.
  out.reserve(s.size() + 12);
  out += "\x1b[";
  out += code;
  out += 'm';
  out += s;
  out += "\x1b[0m";
  return out;
}

}  // namespace

bool Enabled() { return state().load(std::memory_order_relaxed) != 0; }
void SetEnabledForTesting(bool on) { state().store(on ? 1 : 0); }

std::string Red(std::string_view s) { return wrap("31", s); }
std::string HiRed(std::string_view s) { return wrap("91", s); }
std::string Yellow(std::string_view s) { return wrap("33", s); }
std::string Green(std::string_view s) { return wrap("32", s); }
std::string Cyan(std::string_view s) { return wrap("36", s); }
std::string HiCyan(std::string_view s) { return wrap("96", s); }
std::string Magenta(std::string_view s) { return wrap("35", s); }
std::string HiMagenta(std::string_view s) { return wrap("95", s); }

std::string_view SetMagenta() { return Enabled() ? "\x1b[35m" : ""; }
std::string_view SetHiMagenta() { return Enabled() ? "\x1b[95m" : ""; }
std::string_view Reset() { return Enabled() ? "\x1b[0m" : ""; }

}  // namespace kova::color
