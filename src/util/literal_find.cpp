#include "util/literal_find.h"

#include <array>
#include <cstring>
#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace kova {

namespace {

constexpr bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr unsigned char lowerOf(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}
constexpr unsigned char upperOf(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

// How often a byte shows up in HTML and prose, on a rough scale of 5 (rare)
// to 100 (the space); only the order matters. Letters go by English letter
// order, capitals below all small letters; markup and text punctuation come
// above the letters that follow them in prose.
constexpr std::array<int, 256> commonness() {
  std::array<int, 256> t{};
  for (auto& v : t) v = 5;  // controls, bytes past ASCII, rare punctuation
  constexpr std::string_view byOrder = "etaoinshrdlcumwfgypbvkjxqz";
  for (size_t i = 0; i < byOrder.size(); ++i) {
    const auto c = static_cast<unsigned char>(byOrder[i]);
    t[c] = 90 - static_cast<int>(i) * 3;       // e 90 ... z 15
    t[upperOf(c)] = 30 - static_cast<int>(i);  // E 30 ... Z 5
  }
  for (unsigned char c = '0'; c <= '9'; ++c) t[c] = 50;
  t[' '] = 100;
  for (unsigned char c : std::string_view("<>\"=/.\n")) t[c] = 80;
  for (unsigned char c : std::string_view("-,:\t\r")) t[c] = 60;
  for (unsigned char c : std::string_view(";_#&'()?!%")) t[c] = 35;
  for (unsigned char c : std::string_view("[]{}+*@$|")) t[c] = 20;
  return t;
}

constexpr std::array<int, 256> kCommonness = commonness();

}  // namespace

size_t RarestByte(std::string_view needle, bool ignoreCase, size_t except) {
  size_t best = 0;
  int bestScore = 1 << 30;
  for (size_t i = 0; i < needle.size(); ++i) {
    if (i == except) continue;
    const auto c = static_cast<unsigned char>(needle[i]);
    const int score = ignoreCase && isLetter(c) ? kCommonness[lowerOf(c)] + kCommonness[upperOf(c)] : kCommonness[c];
    if (score < bestScore) {
      best = i;
      bestScore = score;
    }
  }
  return best;
}

Literal::Literal(std::string text, bool ignoreCase)
    : text_(std::move(text)),
      rare_(RarestByte(text_, ignoreCase)),
      check_(text_.size() > 1 ? RarestByte(text_, ignoreCase, rare_) : 0),
      ignoreCase_(ignoreCase) {}

size_t Literal::FindIn(std::string_view text, size_t from) const {
  const size_t m = text_.size();
  if (from > text.size()) return std::string_view::npos;
  if (m == 0) return from;
  if (text.size() - from < m) return std::string_view::npos;
  const char* base = text.data();
  // The rare byte of a start s in [from, text.size() - m] lies in [begin, end).
  const size_t begin = from + rare_;
  const size_t end = text.size() - m + rare_ + 1;
  const auto rare = static_cast<unsigned char>(text_[rare_]);
  const bool twoCases = ignoreCase_ && isLetter(rare);
  const int a = twoCases ? lowerOf(rare) : rare;
  const int b = twoCases ? upperOf(rare) : rare;
  const auto next = [&](const char* after, int c) -> const char* {
    return static_cast<const char*>(std::memchr(after, c, static_cast<size_t>(base + end - after)));
  };
  const auto matchesAt = [&](size_t s) {
    // The next rarest byte first: most hits of the rarest fail there,
    // without a call.
    if (lowerOf(static_cast<unsigned char>(base[s + check_])) != lowerOf(static_cast<unsigned char>(text_[check_])))
      return false;
    if (!ignoreCase_) return std::memcmp(base + s, text_.data(), m) == 0;
    for (size_t i = 0; i < m; ++i)
      if (lowerOf(static_cast<unsigned char>(base[s + i])) != lowerOf(static_cast<unsigned char>(text_[i])))
        return false;
    return true;
  };
  // Each case of a letter is searched on its own, so that a common one does
  // not make the other be looked for again at every hit.
  const char* nextA = next(base + begin, a);
  const char* nextB = twoCases ? next(base + begin, b) : nullptr;
  while (nextA != nullptr || nextB != nullptr) {
    const bool fromA = nextB == nullptr || (nextA != nullptr && nextA < nextB);
    const char* hit = fromA ? nextA : nextB;
    const size_t start = static_cast<size_t>(hit - base) - rare_;
    if (matchesAt(start)) return start;
    if (fromA) {
      nextA = next(hit + 1, a);
    } else {
      nextB = next(hit + 1, b);
    }
  }
  return std::string_view::npos;
}

LiteralSet::LiteralSet(const std::vector<std::string>& literals) {
  if (literals.size() > 64) throw std::invalid_argument("LiteralSet: more than 64 literals");
  for (size_t i = 0; i < literals.size(); ++i) {
    if (literals[i].empty()) throw std::invalid_argument("LiteralSet: an empty literal");
    literals_.emplace_back(literals[i]);
    rareAt_.push_back(RarestByte(literals[i]));
    checkAt_.push_back(literals[i].size() > 1 ? RarestByte(literals[i], false, rareAt_.back()) : 0);
    const auto rare = static_cast<unsigned char>(literals[i][rareAt_.back()]);
    if (byRare_[rare] == 0) rareBytes_ += static_cast<char>(rare);
    byRare_[rare] |= uint64_t{1} << i;
  }
  all_ = literals_.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << literals_.size()) - 1;
  // Each distinct high nibble gets a bit; the low nibble's entry holds the
  // bits of the high nibbles it comes with.
  std::array<int, 16> bitOfHigh;
  bitOfHigh.fill(-1);
  int bits = 0;
  for (const char c : rareBytes_) {
    const auto b = static_cast<unsigned char>(c);
    int& bit = bitOfHigh[b >> 4];
    if (bit < 0) bit = bits++;
    if (bit >= 8) break;
    highNibble_[b >> 4] = static_cast<uint8_t>(1u << bit);
    lowNibble_[b & 15] |= static_cast<uint8_t>(1u << bit);
  }
  nibblesExact_ = bits <= 8;
}

bool LiteralSet::SweepsByNibbles() const {
#if defined(__x86_64__) || defined(__i386__)
  // Set up here in case this runs among the static constructors.
  static const bool ssse3 = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return nibblesExact_ && ssse3;
#else
  return false;
#endif
}

void LiteralSet::tryAt(std::string_view text, size_t at, uint64_t& found) const {
  for (uint64_t ids = byRare_[static_cast<unsigned char>(text[at])] & ~found; ids != 0; ids &= ids - 1) {
    const auto id = static_cast<size_t>(__builtin_ctzll(ids));
    const std::string& lit = literals_[id].text();
    const size_t offset = rareAt_[id];
    if (at < offset || at - offset + lit.size() > text.size()) continue;
    // The rarest byte of a literal can be a common one ("p" of ".php on
    // line "): the next rarest is compared before the whole literal.
    const char* start = text.data() + at - offset;
    if (start[checkAt_[id]] == lit[checkAt_[id]] && std::memcmp(start, lit.data(), lit.size()) == 0)
      found |= uint64_t{1} << id;
  }
}

uint64_t LiteralSet::Present(std::string_view text) const {
  if (SweepsByNibbles()) return presentByNibbles(text);
  if (text.size() >= kOnePassBelow || rareBytes_.size() > kSweepBytes) {
    uint64_t found = 0;
    for (size_t i = 0; i < literals_.size(); ++i)
      if (literals_[i].In(text)) found |= uint64_t{1} << i;
    return found;
  }
  return presentByCompares(text);
}

#if defined(__x86_64__) || defined(__i386__)
namespace {
// The bytes of the sixteen at p that are rarest bytes, as a bit mask.
__attribute__((target("ssse3"))) inline unsigned nibbleHits(const char* p, __m128i low, __m128i high) {
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i l = _mm_shuffle_epi8(low, _mm_and_si128(v, nibble));
  const __m128i h = _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
  const __m128i none = _mm_cmpeq_epi8(_mm_and_si128(l, h), _mm_setzero_si128());
  return static_cast<unsigned>(~_mm_movemask_epi8(none)) & 0xffffu;
}
}  // namespace

__attribute__((target("ssse3"))) uint64_t LiteralSet::presentByNibbles(std::string_view text) const {
  uint64_t found = 0;
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(lowNibble_.data()));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(highNibble_.data()));
  size_t i = 0;
  for (; i + 16 <= text.size() && found != all_; i += 16)
    for (unsigned bits = nibbleHits(text.data() + i, low, high); bits != 0; bits &= bits - 1)
      tryAt(text, i + static_cast<size_t>(__builtin_ctz(bits)), found);
  if (i < text.size() && found != all_) {
    // The last bytes as one block; the hits in the padding are masked off.
    alignas(16) char tail[16] = {};
    const size_t n = text.size() - i;
    std::memcpy(tail, text.data() + i, n);
    for (unsigned bits = nibbleHits(tail, low, high) & ((1u << n) - 1); bits != 0; bits &= bits - 1)
      tryAt(text, i + static_cast<size_t>(__builtin_ctz(bits)), found);
  }
  return found;
}
#else
uint64_t LiteralSet::presentByNibbles(std::string_view text) const { return presentByCompares(text); }
#endif

uint64_t LiteralSet::presentByCompares(std::string_view text) const {
  uint64_t found = 0;
#ifdef __SSE2__
  __m128i wanted[kSweepBytes];
  for (size_t k = 0; k < rareBytes_.size(); ++k) wanted[k] = _mm_set1_epi8(rareBytes_[k]);
  const auto hits = [&](const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_setzero_si128();
    for (size_t k = 0; k < rareBytes_.size(); ++k) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, wanted[k]));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  size_t i = 0;
  for (; i + 16 <= text.size() && found != all_; i += 16)
    for (unsigned bits = hits(text.data() + i); bits != 0; bits &= bits - 1)
      tryAt(text, i + static_cast<size_t>(__builtin_ctz(bits)), found);
  if (i < text.size() && found != all_) {
    alignas(16) char tail[16] = {};
    const size_t n = text.size() - i;
    std::memcpy(tail, text.data() + i, n);
    for (unsigned bits = hits(tail) & ((1u << n) - 1); bits != 0; bits &= bits - 1)
      tryAt(text, i + static_cast<size_t>(__builtin_ctz(bits)), found);
  }
#else
  for (size_t at = 0; at < text.size() && found != all_; ++at)
    if (byRare_[static_cast<unsigned char>(text[at])] != 0) tryAt(text, at, found);
#endif
  return found;
}

}  // namespace kova
