#include "screen/detector_forms.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <tuple>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "screen/html_entities.h"
#include "screen/unicode_case.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace kova::detect {
namespace {

constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<int8_t>(10 + c);
  return t;
}();

int hexDigit(unsigned char c) { return kHexValue[c]; }

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isASCIISpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool contains(std::string_view s, char c) { return !s.empty() && std::memchr(s.data(), c, s.size()) != nullptr; }

// ---------------------------------------------------------------------------
// The fast steps.

// The kinds of bytes the steps look for, found in one sweep.
enum : uint32_t {
  kPercent = 1,
  kPlus = 2,
  kBackslash = 4,
  kDoubleQuote = 8,
  kAmpersand = 16,
  kComma = 32,
  kQuote = 64,
  kControl = 128,  // line feed, carriage return, tab, form feed, vertical tab, backspace
  kCapital = 256,  // "A" to "Z"
  kNonASCII = 512,
  // What the steps of a pass act on besides case.
  kPassBytes = kPercent | kPlus | kBackslash | kDoubleQuote | kAmpersand,
  // What the normalised forms before the last act on besides commas.
  kNormalisedBytes = kBackslash | kQuote | kDoubleQuote | kControl,
};

constexpr std::array<uint16_t, 256> kByteKinds = [] {
  std::array<uint16_t, 256> t{};
  t['%'] = kPercent;
  t['+'] = kPlus;
  t['\\'] = kBackslash;
  t['"'] = kDoubleQuote;
  t['&'] = kAmpersand;
  t[','] = kComma;
  t['\''] = kQuote;
  for (char c : {'\n', '\r', '\t', '\f', '\v', '\b'}) t[static_cast<unsigned char>(c)] = kControl;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kCapital;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kNonASCII;
  return t;
}();

// One literal byte: "+" as a space and, with Upper, "a"-"z" upper-cased.
template <bool Upper>
char mapLiteral(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c == '+') c = ' ';
  if (Upper && static_cast<unsigned char>(c - 'a') < 26) c ^= 0x20;
  return static_cast<char>(c);
}

// Percent-decodes s into out (room for s.size() bytes), "+" as a space;
// returns the length written. Eight bytes without "%" are copied in one
// step.
size_t decodeInto(std::string_view s, char* out, bool& ok, std::string_view& bad) {
  constexpr uint64_t plusToSpace = '+' ^ ' ';
  const size_t n = s.size();
  const char* in = s.data();
  size_t i = 0, w = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t x = ascii::load8(in + i);
      const uint64_t percent = ascii::bytesEqual(x, '%');
      x ^= (ascii::bytesEqual(x, '+') >> 7) * plusToSpace;
      // All eight bytes are written; only those before a "%" count (the
      // output never runs ahead of the input, so there is room).
      ascii::store8(out + w, x);
      const size_t k = percent == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(percent) >> 3);
      i += k;
      w += k;
      if (k == 8) continue;
    }
    if (in[i] != '%') {
      out[w++] = in[i] == '+' ? ' ' : in[i];
      ++i;
      continue;
    }
    int hi = -1, lo = -1;
    if (i + 2 < n && (hi = hexDigit(in[i + 1])) >= 0 && (lo = hexDigit(in[i + 2])) >= 0) {
      out[w++] = static_cast<char>(hi * 16 + lo);
      i += 3;
      // Escapes come in runs (the bytes of one encoded character).
      while (i + 2 < n && in[i] == '%' && (hi = hexDigit(in[i + 1])) >= 0 && (lo = hexDigit(in[i + 2])) >= 0) {
        out[w++] = static_cast<char>(hi * 16 + lo);
        i += 3;
      }
    } else {
      // Backends decode around a bad escape, so the detector does too.
      if (ok) bad = s.substr(i, 3);
      ok = false;
      out[w++] = '%';
      ++i;
    }
  }
  return w;
}

// Percent-decodes up, an upper-cased text outside ASCII, which holds no
// escape more often than not.
void decodeUpper(std::string& up) {
  if (up.find('%') == std::string::npos && up.find('+') == std::string::npos) return;
  std::string out;
  std::string_view bad;
  (void)percentDecode(up, out, bad);
  up = std::move(out);
}

#ifdef __SSE2__
// Whether each byte of v lies in [lo, lo + n), as a mask of those bytes.
__m128i bytesInRange(__m128i v, unsigned char lo, unsigned char n) {
  // Shifted so that the range starts at the smallest signed byte.
  const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
  return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + n)));
}
#endif

uint32_t byteKinds(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  uint32_t kinds = 0;
#ifdef __SSE2__
  if (n >= 16) {
    // Each kind's mask is gathered over the whole text and tested once.
    const auto eq = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    __m128i percent = _mm_setzero_si128(), plus = percent, backslash = percent, doubleQuote = percent,
            ampersand = percent, comma = percent, quote = percent, control = percent, capital = percent, high = percent;
    for (; n >= 16; p += 16, n -= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      percent = _mm_or_si128(percent, eq(v, '%'));
      plus = _mm_or_si128(plus, eq(v, '+'));
      backslash = _mm_or_si128(backslash, eq(v, '\\'));
      doubleQuote = _mm_or_si128(doubleQuote, eq(v, '"'));
      ampersand = _mm_or_si128(ampersand, eq(v, '&'));
      comma = _mm_or_si128(comma, eq(v, ','));
      quote = _mm_or_si128(quote, eq(v, '\''));
      control = _mm_or_si128(control, bytesInRange(v, '\b', 6));  // backspace to carriage return
      capital = _mm_or_si128(capital, bytesInRange(v, 'A', 26));
      high = _mm_or_si128(high, v);
    }
    const int found[] = {_mm_movemask_epi8(percent),     _mm_movemask_epi8(plus),      _mm_movemask_epi8(backslash),
                         _mm_movemask_epi8(doubleQuote), _mm_movemask_epi8(ampersand), _mm_movemask_epi8(comma),
                         _mm_movemask_epi8(quote),       _mm_movemask_epi8(control),   _mm_movemask_epi8(capital),
                         _mm_movemask_epi8(high)};
    constexpr uint32_t kinds_of[] = {kPercent, kPlus,  kBackslash, kDoubleQuote, kAmpersand,
                                     kComma,   kQuote, kControl,   kCapital,     kNonASCII};
    for (size_t j = 0; j < std::size(found); ++j) {
      if (found[j] != 0) kinds |= kinds_of[j];
    }
  }
#endif
  for (; n > 0; ++p, --n) kinds |= kByteKinds[*p];
  return kinds;
}

// A pass's case and escape steps over ASCII text, made in one sweep.
struct CaseForms {
  std::string upper;        // percentDecode(UnicodeUpper(c))
  std::string lower;        // UnicodeLower(upper)
  uint32_t lowerKinds = 0;  // the byte kinds of lower
  bool badEscape = false;   // a "%" stayed
  // UnicodeUpper(lower) when it differs from upper: it is written from the
  // first escape that stands for a lower-case letter or for bytes outside
  // ASCII on, with whether lower-casing it gives lower back.
  bool upperAgainDiffers = false;
  std::string upperAgain;
  bool lowersBack = true;
};

// Room kept past the bytes a sweep has written, for its block stores and
// the four bytes the case mappings may write past their result.
constexpr size_t kSlack = 16;

// s with room for need bytes from w on; returns its data.
char* withRoom(std::string& s, size_t w, size_t need) {
  if (s.size() - w < need) s.resize(std::max(2 * s.size(), w + need));
  return s.data();
}

// Starts f.upperAgain where it begins to differ from f.upper, at from: up
// to there, upper-casing the lower form gave upper back. Returns its data.
char* startUpperAgain(CaseForms& f, const char* upper, size_t from, size_t& wa) {
  f.upperAgainDiffers = true;
  f.upperAgain.resize(f.upper.size());
  std::memcpy(f.upperAgain.data(), upper, from);
  wa = from;
  return f.upperAgain.data();
}

// percentDecode(UnicodeUpper(c)), its lower-cased form and that upper-cased
// again, for ASCII c of the given byte kinds. The literal bytes are ASCII
// and go to all three forms a block at a time; only the bytes of escapes are
// case-mapped as characters, one run of escapes at a time (a character
// outside ASCII is made only of escaped bytes, and the literal byte after a
// run ends any character the run began).
CaseForms caseForms(std::string_view c, uint32_t kinds) {
  constexpr uint64_t plusToSpace = '+' ^ ' ';
  CaseForms f;
  const size_t n = c.size();
  const char* in = c.data();
  // Each form is at most as long as c: a literal byte stays one byte, and
  // an escaped byte, three bytes of c, becomes at most three.
  f.upper.resize(n + kSlack);
  f.lower.resize(n + kSlack);
  char* u = f.upper.data();
  char* l = f.lower.data();
  char* a = nullptr;  // upperAgain, once it differs
  size_t i = 0, wu = 0, wl = 0, wa = 0;
  uint32_t escapedKinds = 0;
  const FlatCaseTable& flat = FlatCase();
  while (i < n) {
#ifdef __SSE2__
    if (n - i >= 16) {
      const auto load = [](const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
      const auto store = [](char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
      const __m128i caseBit = _mm_set1_epi8(0x20);
      const __m128i v = load(in + i);
      const auto percent = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('%'))));
      const __m128i x =
          _mm_xor_si128(v, _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')), _mm_set1_epi8(plusToSpace)));
      const __m128i up = _mm_xor_si128(x, _mm_and_si128(bytesInRange(x, 'a', 26), caseBit));
      // All sixteen bytes are written; only those before a "%" count.
      store(u + wu, up);
      store(l + wl, _mm_xor_si128(x, _mm_and_si128(bytesInRange(x, 'A', 26), caseBit)));
      if (a != nullptr) store(a + wa, up);
      const size_t k = percent == 0 ? 16 : static_cast<size_t>(__builtin_ctz(percent));
      i += k;
      wu += k;
      wl += k;
      wa += k;
      if (k == 16) continue;
    } else
#endif
        if (n - i >= 8) {
      uint64_t x = ascii::load8(in + i);
      const uint64_t percent = ascii::bytesEqual(x, '%');
      x ^= (ascii::bytesEqual(x, '+') >> 7) * plusToSpace;
      const uint64_t up = x ^ (ascii::bytesInRange(x, 'a', 'z') >> 2);
      // All eight bytes are written; only those before a "%" count.
      ascii::store8(u + wu, up);
      ascii::store8(l + wl, x ^ (ascii::bytesInRange(x, 'A', 'Z') >> 2));
      if (a != nullptr) ascii::store8(a + wa, up);
      const size_t k = percent == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(percent) >> 3);
      i += k;
      wu += k;
      wl += k;
      wa += k;
      if (k == 8) continue;
    }
    int hi = -1, lo = -1;
    if (in[i] != '%' || !(i + 2 < n && (hi = hexDigit(in[i + 1])) >= 0 && (lo = hexDigit(in[i + 2])) >= 0)) {
      // A literal byte, or the "%" of a bad escape, which stays.
      f.badEscape |= in[i] == '%';
      const char up = mapLiteral<true>(in[i]);
      u[wu++] = up;
      l[wl++] = static_cast<char>(static_cast<unsigned char>(up - 'A') < 26 ? up ^ 0x20 : up);
      if (a != nullptr) a[wa++] = up;
      ++i;
      continue;
    }
    const size_t from = wu;
    do {
      u[wu++] = static_cast<char>(hi * 16 + lo);
      i += 3;
    } while (i + 2 < n && in[i] == '%' && (hi = hexDigit(in[i + 1])) >= 0 && (lo = hexDigit(in[i + 2])) >= 0);
    const std::string_view run(u + from, wu - from);
    // Room for the run's result and for the rest of c as literal bytes.
    const size_t rest = n - i + kSlack;
    l = withRoom(f.lower, wl, 3 * run.size() + rest);
    if (a != nullptr) a = withRoom(f.upperAgain, wa, 3 * run.size() + rest);
    // ASCII and two-byte characters, the usual ones ("%2C" for a comma, an
    // accented letter), come from the tables; from the first other one on,
    // the rest of the run goes through the general mappings.
    for (size_t r = 0; r < run.size();) {
      const auto b = static_cast<unsigned char>(run[r]);
      const bool twoByte =
          b >= 0xC2 && b <= 0xDF && r + 1 < run.size() && (static_cast<unsigned char>(run[r + 1]) & 0xC0) == 0x80;
      if (a == nullptr && (b >= 0x80 || static_cast<unsigned char>(b - 'a') < 26)) {
        a = startUpperAgain(f, u, from + r, wa);
        a = withRoom(f.upperAgain, wa, 3 * (run.size() - r) + rest);
      }
      if (b < 0x80) {
        const char low = static_cast<char>(static_cast<unsigned char>(b - 'A') < 26 ? b ^ 0x20 : b);
        l[wl++] = low;
        escapedKinds |= kByteKinds[static_cast<unsigned char>(low)];
        if (a != nullptr) a[wa++] = static_cast<char>(static_cast<unsigned char>(low - 'a') < 26 ? low ^ 0x20 : low);
        ++r;
      } else if (twoByte) {
        // The upper-cased form from the lower-cased one's bytes when it
        // stays two bytes long.
        const MappedCodePoint& low = flat.lower[FlatCaseTable::TwoByteIndex(run.substr(r))];
        std::memcpy(l + wl, low.bytes, sizeof low.bytes);
        const std::string_view lowerChar(l + wl, low.size);
        wl += low.size;
        escapedKinds |= low.size == 1 ? kByteKinds[static_cast<unsigned char>(low.bytes[0])] : uint32_t{kNonASCII};
        if (low.size == 2) {
          const MappedCodePoint& up = flat.upper[FlatCaseTable::TwoByteIndex(lowerChar)];
          std::memcpy(a + wa, up.bytes, sizeof up.bytes);
          wa += up.size;
          f.lowersBack &= up.back;
        } else {
          wa += UnicodeUpperInto(lowerChar, a + wa, &f.lowersBack);
        }
        r += 2;
      } else {
        const size_t lowered = UnicodeLowerInto(run.substr(r), l + wl);
        const std::string_view lowerRest(l + wl, lowered);
        wl += lowered;
        for (const char ch : lowerRest) escapedKinds |= kByteKinds[static_cast<unsigned char>(ch)];
        wa += UnicodeUpperInto(lowerRest, a + wa, &f.lowersBack);
        break;
      }
    }
  }
  f.upper.resize(wu);
  f.lower.resize(wl);
  if (a != nullptr) f.upperAgain.resize(wa);
  // Literal bytes keep their kinds but "+" (a space now) and capitals; a
  // "%" is left only of a bad escape.
  f.lowerKinds = (kinds & ~(kPlus | kPercent | kCapital)) | (f.badEscape ? uint32_t{kPercent} : 0) | escapedKinds;
  return f;
}

// Lower-case ASCII that no step of a pass changes: upper-casing and
// lower-casing again give it back, and it holds no byte that percent-
// decoding, literal reading or HTML references act on.
bool isFixedPoint(uint32_t bytes) { return (bytes & (kCapital | kNonASCII | kPassBytes)) == 0; }

// Text outside ASCII without the bytes the steps of a pass act on: the pass
// gives it back when upper-casing and lower-casing again do.
bool mayBeFixedPoint(uint32_t bytes) { return (bytes & kNonASCII) != 0 && (bytes & kPassBytes) == 0; }

// Whether a equals b upper-cased, for ASCII b.
bool equalsUpper(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    const uint64_t w = ascii::load8(b.data() + i);
    if (ascii::load8(a.data() + i) != (w ^ (ascii::bytesInRange(w, 'a', 'z') >> 2))) return false;
  }
  for (; i < a.size(); ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (static_cast<unsigned char>(a[i]) != (static_cast<unsigned char>(c - 'a') < 26 ? (c ^ 0x20) : c)) return false;
  }
  return true;
}

// The form list under construction; entries never move (the capacity is
// reserved), so views into them stay valid.
struct FormList {
  std::vector<std::string>& v;
  FormAllowance* allowance = nullptr;
  bool refused = false;  // the allowance said no to a form
  explicit FormList(std::vector<std::string>& variants, FormAllowance* a = nullptr) : v(variants), allowance(a) {
    v.reserve(kMaxForms);
  }
  // The index of the entry equal to s, appended when there is none.
  size_t add(std::string s) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == s) return i;
    }
    // Once refused, nothing more is kept: the derivation stops at the end
    // of its step, and the index it is handed meanwhile is the value's.
    if (refused || (allowance != nullptr && !v.empty() && !allowance->Take(s.size()))) {
      refused = true;
      return 0;
    }
    v.push_back(std::move(s));
    return v.size() - 1;
  }
};

void replaceByte(std::string& s, char from, char to) {
  const uint64_t flip = static_cast<unsigned char>(from ^ to);
  char* p = s.data();
  char* const end = p + s.size();
  for (; end - p >= 8; p += 8) {
    const uint64_t w = ascii::load8(p);
    ascii::store8(p, w ^ ((ascii::bytesEqual(w, static_cast<unsigned char>(from)) >> 7) * flip));
  }
  for (; p < end; ++p) {
    if (*p == from) *p = to;
  }
}

// Whether anything was removed.
bool eraseByte(std::string& s, char c) {
  if (!contains(s, c)) return false;
  s.erase(std::remove(s.begin(), s.end(), c), s.end());
  return true;
}

constexpr char kControls[] = {'\n', '\r', '\t', '\f', '\v', '\b'};

bool replaceControls(std::string& t) {
  bool any = false;
  for (char c : kControls) {
    if (contains(t, c)) {
      replaceByte(t, c, ' ');
      any = true;
    }
  }
  return any;
}

// ---------------------------------------------------------------------------
// The plain steps: one rule at a time, byte by byte or rune by rune.

std::string plainCase(std::string_view s, char32_t (*map)(char32_t)) {
  std::string out;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    AppendRune(out, map(r));
    s.remove_prefix(n);
  }
  return out;
}

std::string plainPercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string plainJoinFields(std::string_view s) {
  std::string out;
  bool pendingSpace = false;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (isUnicodeSpace(r)) {
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

void appendVariant(std::vector<std::string>& variants, const std::string& s) {
  if (std::find(variants.begin(), variants.end(), s) == variants.end()) variants.push_back(s);
}

}  // namespace

size_t percentDecodeInto(std::string_view s, char* out, bool& ok, std::string_view& bad) {
  return decodeInto(s, out, ok, bad);
}

bool percentDecode(std::string_view s, std::string& out, std::string_view& bad) {
  bool ok = true;
  out.resize(s.size());
  out.resize(decodeInto(s, out.data(), ok, bad));
  return ok;
}

bool unquoteLiteral(std::string_view text, std::string& out) {
  bool escapes = false;
  for (char c : text) {
    if (c == '\n') return false;
    escapes |= (c == '\\') | (c == '"');
  }
  if (!escapes) {
    out.assign(text);
    return true;
  }
  std::string buf;
  buf.reserve(text.size());
  size_t i = 0;
  auto hexRun = [&](size_t n, uint32_t& v) {
    if (i + n > text.size()) return false;
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      const int d = hexDigit(text[i + k]);
      if (d < 0) return false;
      v = v * 16 + d;
    }
    i += n;
    return true;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return false;
    if (c >= 0x80) {
      auto [r, n] = DecodeRune(text.substr(i));
      AppendRune(buf, r);
      i += n;
      continue;
    }
    if (c != '\\') {
      buf += static_cast<char>(c);
      ++i;
      continue;
    }
    if (++i >= text.size()) return false;
    const char e = text[i++];
    uint32_t v = 0;
    switch (e) {
      case 'a':
        buf += '\a';
        break;
      case 'b':
        buf += '\b';
        break;
      case 'f':
        buf += '\f';
        break;
      case 'n':
        buf += '\n';
        break;
      case 'r':
        buf += '\r';
        break;
      case 't':
        buf += '\t';
        break;
      case 'v':
        buf += '\v';
        break;
      case '\\':
        buf += '\\';
        break;
      case '"':
        buf += '"';
        break;
      case 'x':
        if (!hexRun(2, v)) return false;
        buf += static_cast<char>(v);
        break;
      case 'u':
      case 'U':
        if (!hexRun(e == 'u' ? 4 : 8, v) || v > 0x10FFFF) return false;
        AppendRune(buf, (v >= 0xD800 && v <= 0xDFFF) ? kRuneError : static_cast<char32_t>(v));
        break;
      default:
        if (e < '0' || e > '7' || i + 2 > text.size()) return false;
        v = e - '0';
        for (int k = 0; k < 2; ++k) {
          const char o = text[i++];
          if (o < '0' || o > '7') return false;
          v = v * 8 + (o - '0');
        }
        if (v > 255) return false;
        buf += static_cast<char>(v);
    }
  }
  out = std::move(buf);
  return true;
}

namespace {

// Whether joinFields must look at byte c: a control that counts as white
// space, or a lead byte of a white-space character outside ASCII (only
// U+0085, U+00A0 and characters led by E1 to E3 are such spaces; every
// other character is copied as it is, as decoding it would give it back).
bool mayStartSpace(unsigned char c) { return (c >= '\t' && c <= '\r') || c == 0xC2 || (c >= 0xE1 && c <= 0xE3); }

// The length of the run at p that joinFields copies unchanged: it stops at
// a byte that may start a space other than " ", and at a " " that follows
// a space (afterSpace tells for the byte before p).
size_t copiedRun(const char* p, const char* end, bool afterSpace) {
  const char* q = p;
  if (q < end && afterSpace && *q == ' ') return 0;
#ifdef __SSE2__
  unsigned carry = 0;  // the byte before q is " "
  for (; end - q >= 16; q += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i control =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('\t' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('\r' + 1)));
    const __m128i lead = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC2))),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE1)))),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))),
                                                   _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE3)))));
    const auto spaces = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
    const unsigned stops =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, lead))) | (spaces & ((spaces << 1) | carry));
    if (stops != 0) return static_cast<size_t>(q - p) + static_cast<size_t>(__builtin_ctz(stops));
    carry = spaces >> 15;
  }
#endif
  bool space = q > p && q[-1] == ' ';
  for (; q < end; ++q) {
    const auto c = static_cast<unsigned char>(*q);
    if (mayStartSpace(c) || (c == ' ' && space)) break;
    space = c == ' ';
  }
  return static_cast<size_t>(q - p);
}

}  // namespace

std::string joinFields(std::string_view s) {
  // Every space, ASCII or not, is written as one " ", and the write
  // position moves past it only when it follows a word; a space left at
  // the end is dropped. The output is never longer than the input. Runs
  // without another space than single " " are copied whole.
  std::string out(s.size(), '\0');
  char* const begin = out.data();
  char* o = begin;
  bool afterSpace = true;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    if (const size_t k = copiedRun(p, end, afterSpace); k > 0) {
      std::memcpy(o, p, k);
      o += k;
      p += k;
      afterSpace = p[-1] == ' ';
      if (p == end) break;
    }
    const auto b0 = static_cast<unsigned char>(*p);
    if (b0 < 0x80) {
      const bool space = isASCIISpace(b0);
      *o = space ? ' ' : static_cast<char>(b0);
      o += !(space && afterSpace);
      afterSpace = space;
      ++p;
      continue;
    }
    auto [r, n] = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
    if (isUnicodeSpace(r)) {
      *o = ' ';
      o += !afterSpace;
      afterSpace = true;
    } else {
      std::memcpy(o, p, n);
      o += n;
      afterSpace = false;
    }
    p += n;
  }
  if (o != begin && o[-1] == ' ') --o;
  out.resize(static_cast<size_t>(o - begin));
  return out;
}

ValueForms DeriveForms(std::string_view value, FormAllowance* allowance) {
  ValueForms f;
  FormList list(f.variants, allowance);
  list.add(std::string(value));
  size_t cur = 0;
  std::string_view h;
  bool hIsLower = false;  // h came straight from lower-casing
  uint32_t kinds = 0;     // of the text the last pass started from
  // What a pass over ASCII learns of the next pass's text in its sweep, so
  // that the next pass need not sweep it: its byte kinds, and the form equal
  // to it upper-cased, or that form itself with whether lower-casing it
  // gives the text back.
  bool nextKindsKnown = false;
  uint32_t nextKinds = 0;
  size_t nextUpper = kMaxForms;
  bool nextUpperMade = false;
  std::string nextUpperText;
  bool nextLowersBack = false;
  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    const std::string_view c = f.variants[cur];
    kinds = nextKindsKnown ? nextKinds : byteKinds(c);
    const size_t knownUpper = nextKindsKnown ? nextUpper : kMaxForms;
    const bool upperMade = nextKindsKnown && nextUpperMade;
    nextKindsKnown = nextUpperMade = false;
    if (isFixedPoint(kinds)) {
      // s1 is c upper-cased, s2 and h are c again: the pass converges.
      // Upper-casing is compared byte by byte with the forms already
      // there, and a new form is made only when none matches.
      size_t i1 = knownUpper;
      if (upperMade) {
        i1 = list.add(std::move(nextUpperText));
      } else if (i1 == kMaxForms) {
        i1 = 0;
        while (i1 < f.variants.size() && !equalsUpper(f.variants[i1], c)) ++i1;
        if (i1 == f.variants.size()) i1 = list.add(UnicodeUpper(c));
      }
      f.lowered[i1] = static_cast<int>(cur);
      if (pass == 1) f.lowered[0] = static_cast<int>(cur);
      f.converged = true;
      h = c;
      hIsLower = true;
      break;
    }
    std::string s1, s2;
    CaseForms swept;
    const bool ascii = (kinds & kNonASCII) == 0;
    if (mayBeFixedPoint(kinds)) {
      bool lowersBack = nextLowersBack;
      s1 = upperMade ? std::move(nextUpperText) : UnicodeUpper(c, &lowersBack);
      if (lowersBack) {
        // s2 = lower(s1) is c, and so is h: the pass converges, and c, a
        // lower-cased form, is its own lower-cased form.
        const size_t i1 = list.add(std::move(s1));
        f.lowered[i1] = static_cast<int>(cur);
        if (pass == 1) f.lowered[0] = static_cast<int>(cur);
        f.converged = true;
        h = c;
        hIsLower = true;
        break;
      }
      s2 = UnicodeLower(s1);
    } else if (ascii) {
      swept = caseForms(c, kinds);
      s1 = std::move(swept.upper);
      s2 = std::move(swept.lower);
    } else {
      s1 = upperMade ? std::move(nextUpperText) : UnicodeUpper(c);
      decodeUpper(s1);
      s2 = UnicodeLower(s1);
    }
    const uint32_t s2Kinds = swept.lowerKinds;
    const bool s2KindsKnown = ascii && (s2Kinds & (kBackslash | kDoubleQuote)) == 0;
    // Reading as a literal changes nothing without a backslash or a double
    // quote (with a line feed it fails, which also keeps the text).
    bool lowerOfS1 = true;
    if (!s2KindsKnown && (contains(s2, '\\') || contains(s2, '"'))) {
      std::string unquoted;
      if (unquoteLiteral(s2, unquoted)) {
        lowerOfS1 = unquoted == s2;
        s2 = std::move(unquoted);
      }
    }
    // An ASCII value without "%" or "+" upper-cases to s1, so lower-casing
    // it gives s2 as well.
    const bool lowerOfValue = pass == 1 && lowerOfS1 && (kinds & (kNonASCII | kPercent | kPlus)) == 0;
    const size_t i1 = list.add(std::move(s1));
    const bool hasEntity = s2KindsKnown ? (s2Kinds & kAmpersand) != 0 : contains(s2, '&');
    const size_t i2 = list.add(std::move(s2));
    // Lower-casing is idempotent, so a lower-cased form is its own
    // lower-cased form.
    if (lowerOfS1) f.lowered[i1] = f.lowered[i2] = static_cast<int>(i2);
    if (lowerOfValue) f.lowered[0] = static_cast<int>(i2);
    size_t ih = i2;
    if (hasEntity) {
      ih = list.add(UnescapeHTML(f.variants[i2]));
    }
    hIsLower = lowerOfS1 && ih == i2;
    h = f.variants[ih];
    if (list.refused) break;
    if (h == f.variants[cur]) {
      f.converged = true;
      break;
    }
    cur = ih;
    if (s2KindsKnown && ih == i2) {
      // h is s2; the sweep knows its kinds, and upper-casing it gives s1
      // back unless an escape stood for a lower-case letter or for bytes
      // outside ASCII, when the sweep has made that form.
      nextKindsKnown = true;
      nextKinds = s2Kinds;
      nextUpper = swept.upperAgainDiffers ? kMaxForms : i1;
      nextUpperMade = swept.upperAgainDiffers;
      if (nextUpperMade) {
        nextUpperText = std::move(swept.upperAgain);
        nextLowersBack = swept.lowersBack;
      }
    }
  }
  f.decoded = f.variants.size();
  if (list.refused) {
    f.refused = true;
    f.converged = false;
    return f;
  }
  if (!f.converged) {
    f.last = std::string(h);
    return f;
  }

  // Without commas, backslashes, quotes and control characters the
  // normalised forms before the last are h lower-cased; h itself when it
  // is lower-case ASCII, so nothing is copied.
  // A pass converges only when h is the text it started from.
  const uint32_t hKinds = kinds;
  hIsLower = hIsLower || (hKinds & (kCapital | kNonASCII)) == 0;
  if (hIsLower && (hKinds & (kComma | kNormalisedBytes)) == 0) {
    list.add(joinFields(h));
    f.refused = list.refused;
    f.converged = !f.refused;
    return f;
  }
  std::string t = hIsLower ? std::string(h) : UnicodeLower(h);
  replaceByte(t, ',', ' ');
  // Lower-casing maps letters to letters: t holds the same backslashes,
  // quotes and control characters as h.
  if ((hKinds & kNormalisedBytes) == 0) {
    std::string joined = joinFields(t);
    list.add(std::move(t));
    list.add(std::move(joined));
    f.refused = list.refused;
    f.converged = !f.refused;
    return f;
  }
  list.add(t);
  if (eraseByte(t, '\\')) list.add(t);
  const bool quotes = eraseByte(t, '\'');
  if (eraseByte(t, '"') || quotes) list.add(t);
  if (replaceControls(t)) list.add(t);
  list.add(joinFields(t));
  f.refused = list.refused;
  f.converged = !f.refused;
  return f;
}

ValueForms DeriveFormsPlain(std::string_view value) {
  ValueForms f;
  auto& variants = f.variants;
  variants.emplace_back(value);
  std::string cur(value);
  std::string h;
  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    std::string s = plainPercentDecode(plainCase(cur, SimpleUpper));
    appendVariant(variants, s);
    std::string lowered = plainCase(s, SimpleLower);
    if (!unquoteLiteral(lowered, s)) s = std::move(lowered);
    appendVariant(variants, s);
    h = UnescapeHTML(s);
    appendVariant(variants, h);
    if (h == cur) {
      f.converged = true;
      break;
    }
    cur = h;
  }
  f.decoded = variants.size();
  if (!f.converged) {
    f.last = h;
    return f;
  }
  std::string t = plainCase(h, SimpleLower);
  std::replace(t.begin(), t.end(), ',', ' ');
  appendVariant(variants, t);
  const auto erase = [&t](char c) {
    const auto end = std::remove(t.begin(), t.end(), c);
    const bool changed = end != t.end();
    t.erase(end, t.end());
    return changed;
  };
  if (erase('\\')) appendVariant(variants, t);
  const bool quotes = erase('\'');
  if (erase('"') || quotes) appendVariant(variants, t);
  bool controls = false;
  for (char& c : t) {
    if (std::find(std::begin(kControls), std::end(kControls), c) != std::end(kControls)) {
      c = ' ';
      controls = true;
    }
  }
  if (controls) appendVariant(variants, t);
  appendVariant(variants, plainJoinFields(t));
  return f;
}

}  // namespace kova::detect
