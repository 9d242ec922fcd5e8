// Finding a literal in a web page by its rarest byte. A plain find looks for
// the literal's first byte and compares at each one it meets; for "<title>"
// or "</form>" that is every tag of the page. Looking for the byte that web
// pages hold least often ("f" of "</form>", "Q" of "MySQL") lets memchr run
// over long stretches at a time, and the comparison happens seldom.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

// The index in needle of its least common byte (the first of equals),
// leaving out the one at except. For a search that ignores ASCII case, a
// letter counts as its two cases together.
size_t RarestByte(std::string_view needle, bool ignoreCase = false, size_t except = std::string_view::npos);

// A literal with its rarest byte picked once.
class Literal {
 public:
  Literal() = default;
  explicit Literal(std::string text, bool ignoreCase = false);

  // The first occurrence at or after from, or npos; with ignoreCase, ASCII
  // letters match in either case. The empty literal is found at from.
  size_t FindIn(std::string_view text, size_t from = 0) const;
  bool In(std::string_view text) const { return FindIn(text) != std::string_view::npos; }

  const std::string& text() const { return text_; }
  size_t size() const { return text_.size(); }

 private:
  std::string text_;
  size_t rare_ = 0;   // looked for with memchr
  size_t check_ = 0;  // compared first at each hit of it
  bool ignoreCase_ = false;
};

// Up to 64 literals looked for together: which of them occur in a text. The
// text is swept once for the rarest bytes of all the literals, and each hit
// is tried against the literals that byte stands for. Where the processor
// has SSSE3 and the rarest bytes have at most eight distinct high nibbles,
// a sweep step tells for sixteen bytes at once whether any is a rarest byte,
// by two nibble table lookups, whatever the number of literals. Otherwise a
// short text is swept with a compare per rarest byte per sixteen bytes, and
// a long one is searched literal by literal, where memchr's long strides win.
class LiteralSet {
 public:
  // At most 64 literals, none empty (std::invalid_argument otherwise).
  explicit LiteralSet(const std::vector<std::string>& literals);

  // Bit i is set when literal i occurs in text.
  uint64_t Present(std::string_view text) const;

  // Without the nibble sweep: texts from this size on are searched literal
  // by literal, and so is every text when the literals have more distinct
  // rarest bytes than kSweepBytes.
  static constexpr size_t kOnePassBelow = 4096;
  static constexpr size_t kSweepBytes = 16;

  // Whether Present sweeps by nibbles here (for tests and benchmarks).
  bool SweepsByNibbles() const;

 private:
  // Tries the literals whose rarest byte stands at text[at].
  void tryAt(std::string_view text, size_t at, uint64_t& found) const;
  uint64_t presentByNibbles(std::string_view text) const;
  uint64_t presentByCompares(std::string_view text) const;

  std::vector<Literal> literals_;
  std::vector<size_t> rareAt_;          // of each literal, the index of its rarest byte
  std::vector<size_t> checkAt_;         // and of its next rarest
  std::string rareBytes_;               // the distinct rarest bytes
  std::array<uint64_t, 256> byRare_{};  // the literals whose rarest byte is b
  // A byte b is a rarest byte exactly when lowNibble_[b & 15] and
  // highNibble_[b >> 4] share a bit: each distinct high nibble has a bit of
  // its own. Usable only when there are at most eight of them.
  alignas(16) std::array<uint8_t, 16> lowNibble_{};
  alignas(16) std::array<uint8_t, 16> highNibble_{};
  bool nibblesExact_ = false;
  uint64_t all_ = 0;  // a bit for each literal
};

}  // namespace kova
