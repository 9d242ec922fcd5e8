#include "report/log_escape.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kova {
namespace {

// Length of a valid UTF-8 sequence at s[i] (at least two bytes), 0 if none.
size_t utf8SequenceAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned min = 0;
  unsigned cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Length of a colour sequence ESC "[" [0-9;]* "m" at s[i], 0 if none.
size_t colourSequenceAt(std::string_view s, size_t i) {
  if (s.substr(i, 2) != "\x1b[") return 0;
  size_t k = i + 2;
  while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || s[k] == ';')) ++k;
  return k < s.size() && s[k] == 'm' ? k + 1 - i : 0;
}

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// The end of the run of printable ASCII that starts at from; sixteen bytes a
// step, as an access line is mostly such a run.
size_t printableRunEnd(std::string_view s, size_t from) {
  size_t i = from;
#ifdef __SSE2__
  for (; i + 16 <= s.size(); i += 16) {
    // As signed bytes, printable ASCII is what lies above 0x1f and below
    // 0x7f; bytes from 0x80 on are negative.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i ok = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1f)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7f)));
    const unsigned stops = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xffffu;
    if (stops != 0) return i + static_cast<size_t>(__builtin_ctz(stops));
  }
#endif
  while (i < s.size() && printable(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

void escapeInto(std::string& out, std::string_view s, bool keepColours) {
  out.reserve(out.size() + s.size());
  for (size_t i = 0; i < s.size();) {
    // Printable ASCII goes over a run at a time.
    const size_t run = printableRunEnd(s, i);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (keepColours) {
      if (size_t n = colourSequenceAt(s, i)) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    if (c >= 0x80) {
      if (size_t n = utf8SequenceAt(s, i)) {
        if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
        } else {
          out.append(s.substr(i, n));
        }
        i += n;
        continue;
      }
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
    ++i;
  }
}

// What escapeInto writes for the character at s[i], and how many bytes of
// s it takes.
std::pair<size_t, size_t> escapedCost(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (printable(c)) return {1, 1};
  if (c >= 0x80) {
    if (size_t n = utf8SequenceAt(s, i)) {
      if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return {6, n};
      return {n, n};
    }
  }
  if (c == '\n' || c == '\r' || c == '\t') return {2, 1};
  return {4, 1};
}

}  // namespace

std::string CutLogText(std::string_view text, size_t budget) {
  if (text.size() <= budget / 6) return std::string(text);  // within the budget however escaped
  size_t cost = 0, i = 0;
  while (i < text.size()) {
    const size_t run = printableRunEnd(text, i);
    if (run > i) {
      const size_t take = std::min(run - i, budget - cost);
      cost += take;
      i += take;
      if (i < run) break;
      continue;
    }
    const auto [out, in] = escapedCost(text, i);
    if (cost + out > budget) break;
    cost += out;
    i += in;
  }
  if (i == text.size()) return std::string(text);
  return fmt::format("{} ... [{} bytes]", text.substr(0, i), text.size());
}

std::string EscapeLogExcerpt(std::string_view text, size_t budget) { return EscapeLogText(CutLogText(text, budget)); }

std::string EscapeLogText(std::string_view text) {
  std::string out;
  escapeInto(out, text, false);
  return out;
}

void AppendEscapedLogLine(std::string& out, std::string_view message) {
  const bool finalBreak = !message.empty() && message.back() == '\n';
  if (finalBreak) message.remove_suffix(1);
  escapeInto(out, message, true);
  if (finalBreak) out += '\n';
}

std::string EscapeLogLine(std::string_view message) {
  std::string out;
  AppendEscapedLogLine(out, message);
  return out;
}

}  // namespace kova
