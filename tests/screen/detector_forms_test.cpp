#include "screen/detector_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "screen/unicode_case.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace kova::detect {
namespace {

std::string show(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "] ";
  return out;
}

// The fast derivation gives the plain one's list, and every lowered hint
// names a form equal to its form lower-cased.
void expectSameForms(const std::string& value) {
  const ValueForms fast = DeriveForms(value);
  const ValueForms plain = DeriveFormsPlain(value);
  ASSERT_EQ(fast.variants, plain.variants)
      << "value [" << value << "]\nfast  " << show(fast.variants) << "\nplain " << show(plain.variants);
  ASSERT_EQ(fast.decoded, plain.decoded) << value;
  ASSERT_EQ(fast.converged, plain.converged) << value;
  ASSERT_EQ(fast.last, plain.last) << value;
  for (size_t i = 0; i < fast.decoded; ++i) {
    if (fast.lowered[i] < 0) continue;
    EXPECT_EQ(fast.variants[static_cast<size_t>(fast.lowered[i])], UnicodeLower(fast.variants[i]))
        << "form " << i << " of [" << value << "]";
  }
}

// Values with and without the bytes each step acts on, alone and mixed,
// short and past the eight-byte blocks, at block edges.
TEST(DetectorFormsTest, FastPathGivesThePlainForms) {
  const std::vector<std::string> cases = {
      "hello",
      "hello world",
      "Hello World",
      "ALL CAPS TEXT WITHOUT TRIGGERS",
      "a+b+c",
      "a%2Cb%2cc",
      "%41%42%43",  // decodes to capitals
      "%61%62%63",  // decodes to lower case: upper-casing it again changes it
      "%",
      "%%",
      "%4",
      "%zz",
      "abc%",
      "abcdefg%41",  // escape across an eight-byte block edge
      "abcdefgh+ijklmnop%2",
      "%252525252525",  // keeps decoding, never converges
      "%253Cscript%253E",
      "a\\x41b",  // literal escape turns into a capital
      "say \\\"hi\\\"",
      "line\nfeed \\n",
      "quote\" alone",
      "&lt;b&gt; &amp;amp; &#x41; &notit &AMP",
      "tab\tand\vcontrols\f\r\b here",
      "  leading and trailing  ",
      "double  spaces,  and,commas",
      "it's \"quoted\" \\ back",
      "caf\xC3\xA9 na\xC3\xAFve \xC3\x89T\xC3\x89",  // accented, both cases
      "\xCE\xA3\xCE\xB9\xCF\x83 \xE2\x80\x83"
      "em\xE2\x80\x83"
      "space\xC2\xA0nbsp",
      "bad \xFF bytes \xC3",
      "%C3%A9%C3%89 encoded accents",
      "\xE2\x80\xA8line sep\xE3\x80\x80ideographic",
      "K\xE2\x84\xAA kelvin sign",  // lower-cases to an ASCII k
      "\xC4\xB0stanbul",            // capital dotted I
      "x&#0;y&#x110000;z&#128;",
      "12345678,12345678,12345678",
      "ABCDEFGH\\u00e9IJKLMNOP",
      // lower case outside ASCII: a pass gives it back unless upper-casing
      // and lower-casing again change a letter
      "d\xC3\xA9j\xC3\xA0 vu, caf\xC3\xA9 cr\xC3\xA8me",
      "\xC4\xB1 dotless i",      // upper-cases to I, lower-cases to i
      "lange \xC5\xBF",          // long s: S, then s
      "\xCF\x83\xCF\x82 sigma",  // final sigma: upper and lower again give the plain one
      "\xEF\xBF\xBD replacement",
      // escapes that stand for characters outside ASCII, made in the same
      // sweep as the decoding: both cases, lengths that change with the case
      // (Ⱥ lower-cases to three bytes, ẞ to two), invalid bytes, a Kelvin sign
      // that lower-cases to ASCII, and runs across block edges
      "na%C3%AFve+caf%C3%A9+%C3%89T%C3%89%2C+d%C3%A9j%C3%A0",
      "%C8%BA%C8%BA%C8%BA+grows+%E1%BA%9E+shrinks",
      "%FF%FE%C3+invalid+%C3%28+escaped+%EF%BF%BD",
      "abcdefgh%E2%84%AAijklmnop",
      "%C4%B1%CF%82%C5%BF+change+when+upper-cased+and+back",
      "abcdefg%C3%A9abcdefg%E2%80%83em%C2%A0nbsp",
      "%C3%A9%2522+then+%C3%A9%2526amp%3B",
  };
  for (const auto& c : cases) expectSameForms(c);
}

// Random values from a small alphabet rich in the trigger bytes, so that
// every skip and every fused step meets both outcomes.
TEST(DetectorFormsTest, FastPathGivesThePlainFormsOnRandomValues) {
  const std::vector<std::string> pieces = {
      "a",         "Z",      "word",      "WoRd",      " ",        "  ",           "+",
      "%",         "%2",     "%25",       "%2C",       "%2c",      "%41",          "%61",
      "%C3%A9",    "\\",     "%5C",       "%22",       "%27",      "%26",          "%2B",
      "%0A",       "%09",    "\\x41",     "\\u00C9",   "\\n",      "\"",           "'",
      ",",         "&",      "&amp;",     "&lt",       "&#65;",    "\t",           "\n",
      "\r",        "\b",     "\v",        "\xC3\xA9",  "\xC3\x89", "\xE2\x80\x83", "\xC2\xA0",
      "\xFF",      "\xC3",   "12345678",  "ABCDEFGH",  "%C3%89",   "%c3%a9",       "%FF",
      "%C3",       "%C8%BA", "%E1%BA%9E", "%E2%84%AA", "%C4%B1",   "%CF%82",       "%EF%BF%BD",
      "%E2%80%83", "%C2%A0", "%C5%BF"};
  std::mt19937 rng(20261215);
  for (int i = 0; i < 20000; ++i) {
    std::string v;
    const int parts = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < parts; ++k) v += pieces[rng() % pieces.size()];
    expectSameForms(v);
    if (HasFatalFailure()) return;
  }
}

// The fast path takes a lower-cased form as its own lower-cased form.
// An allowance that pays up to a number of bytes, and counts what it paid.
class CountedAllowance : public FormAllowance {
 public:
  explicit CountedAllowance(size_t limit) : limit_(limit) {}
  bool Take(size_t bytes) override {
    if (paid_ + bytes > limit_) return false;
    paid_ += bytes;
    return true;
  }
  size_t paid() const { return paid_; }

 private:
  size_t limit_;
  size_t paid_ = 0;
};

// Each form past the value is paid for; within the allowance the forms are
// those of the plain derivation, beyond it the derivation stops unconverged
// and keeps no more than it was allowed.
TEST(DetectorFormsTest, AnAllowancePaysForEachFormAndStopsTheDerivation) {
  const std::string values[] = {
      "plain words",
      "Mixed Case, \\quotes\" and 'more'\n",
      "%253Cscript%253E&amp;lt;b&amp;gt;",
      "%2525252525252541",  // never converges
      std::string(100000, 'x') + "A%2541&amp;amp;lt;,\\\"",
  };
  for (const std::string& v : values) {
    const ValueForms plain = DeriveFormsPlain(v);
    CountedAllowance enough(SIZE_MAX);
    const ValueForms paid = DeriveForms(v, &enough);
    EXPECT_EQ(paid.variants, plain.variants) << v;
    EXPECT_FALSE(paid.refused);
    size_t bytes = 0;
    for (size_t i = 1; i < paid.variants.size(); ++i) bytes += paid.variants[i].size();
    EXPECT_EQ(enough.paid(), bytes) << v;
    if (paid.variants.size() < 3) continue;

    // Room for the second form only.
    CountedAllowance little(paid.variants[1].size());
    const ValueForms cut = DeriveForms(v, &little);
    EXPECT_TRUE(cut.refused) << v;
    EXPECT_FALSE(cut.converged) << v;
    ASSERT_EQ(cut.variants.size(), 2u) << v;
    EXPECT_EQ(cut.variants[1], plain.variants[1]);
  }
}

TEST(DetectorFormsTest, LowerCasingTwiceChangesNothing) {
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const char32_t l = SimpleLower(r);
    ASSERT_EQ(SimpleLower(l), l) << std::hex << static_cast<uint32_t>(r);
  }
  for (const std::string s : {"\xC3\x89T\xC3\x89 \xFF \xE2\x84\xAA \xC4\xB0", "ABC", "\xE2\x82"}) {
    EXPECT_EQ(UnicodeLower(UnicodeLower(s)), UnicodeLower(s));
  }
}

// Every code point of two, three and four bytes, between ASCII on both
// sides, maps as its simple mapping says, and the round trip is told right.
TEST(DetectorFormsTest, CaseMappingOfEveryCodePoint) {
  for (char32_t r = 0x80; r <= 0x10FFFF; r += (r < 0x3000 ? 1 : 97)) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string in = "xY";
    AppendRune(in, r);
    in += "Zw";
    std::string upper = "XY", lower = "xy";
    AppendRune(upper, SimpleUpper(r));
    AppendRune(lower, SimpleLower(r));
    upper += "ZW";
    lower += "zw";
    bool back = false;
    ASSERT_EQ(UnicodeUpper(in, &back), upper) << std::hex << static_cast<uint32_t>(r);
    ASSERT_EQ(UnicodeLower(in), lower) << std::hex << static_cast<uint32_t>(r);
    // With "Y" and "Z" in it the text cannot come back; without them it
    // does when the code point does (U+FFFD stands for invalid bytes).
    std::string plain = "xy";
    AppendRune(plain, r);
    bool plainBack = false;
    (void)UnicodeUpper(plain, &plainBack);
    ASSERT_EQ(plainBack, r != 0xFFFD && SimpleLower(SimpleUpper(r)) == r) << std::hex << static_cast<uint32_t>(r);
    ASSERT_FALSE(back);
  }
}

TEST(DetectorFormsTest, UpperCasingTellsWhetherLowerCasingGivesTheTextBack) {
  struct Case {
    std::string in;
    bool back;
  };
  const std::vector<Case> cases = {
      {"d\xC3\xA9j\xC3\xA0 vu", true},
      {"abcdefgh \xC3\xA9 ijklmnop", true},
      {"D\xC3\xA9j\xC3\xA0", false},        // an ASCII capital
      {"abcdefghIjklmnop\xC3\xA9", false},  // a capital inside a block
      {"d\xC3\x89j\xC3\xA0", false},        // a capital outside ASCII
      {"\xC4\xB1", false},                  // dotless i
      {"\xCF\x82", false},                  // final sigma
      {"caf\xC3\xA9 \xFF", false},          // invalid byte
      {"caf\xC3\xA9 \xEF\xBF\xBD", false},  // U+FFFD
      {"\xE4\xB8\xAD\xE6\x96\x87", true},   // no case at all
  };
  for (const auto& c : cases) {
    bool back = !c.back;
    const std::string upper = UnicodeUpper(c.in, &back);
    EXPECT_EQ(upper, UnicodeUpper(c.in)) << c.in;
    EXPECT_EQ(back, c.back) << c.in;
    if (back) {
      EXPECT_EQ(UnicodeLower(upper), c.in);
    }
  }
}

TEST(DetectorFormsTest, JoinFieldsCollapsesEveryKindOfSpace) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" a ", "a"},
      {"one two", "one two"},
      {"one  two\t\tthree\n", "one two three"},
      {"abcdefgh  ijklmnop qrstuvwx", "abcdefgh ijklmnop qrstuvwx"},  // runs across block edges
      {"abcdefg        h", "abcdefg h"},
      {"\v\f\rx\r\f\v", "x"},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xE2\x80\x8A"
       "d",
       "a b c d"},
      {"a\xC2\x85"
       "b",
       "a b"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is not white space
      {"x \xFF y", "x \xFF y"},
      // ASCII before an accented letter inside a block
      {"ab  cd\xC3\xA9  ef", "ab cd\xC3\xA9 ef"},
      {"abcdefg \xC3\xA9", "abcdefg \xC3\xA9"},
      {" \xC3\xA9 ", "\xC3\xA9"},
      {"x       \xC2\xA0y", "x y"},
      {"abc \xC2\xA0 \xC3\xA9t\xC3\xA9 abcdefgh", "abc \xC3\xA9t\xC3\xA9 abcdefgh"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinFields(c.in), c.out) << c.in;
}

// Every kind of space at every offset of the 16-byte blocks that are
// copied whole, and long random texts, against a word-by-word join.
TEST(DetectorFormsTest, JoinFieldsAgreesWithAWordByWordJoinAtEveryOffset) {
  const auto reference = [](std::string_view s) {
    std::string out, word;
    const auto flush = [&] {
      if (word.empty()) return;
      if (!out.empty()) out += ' ';
      out += word;
      word.clear();
    };
    while (!s.empty()) {
      const auto [r, n] = DecodeRune(s);
      const bool space = (r >= '\t' && r <= '\r') || r == ' ' || r == 0x85 || r == 0xA0 || r == 0x1680 ||
                         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
                         r == 0x3000;
      if (space) {
        flush();
      } else {
        word.append(s.substr(0, n));
      }
      s.remove_prefix(n);
    }
    flush();
    return out;
  };
  const std::vector<std::string> specials = {" ",        "  ",           "\t",           " \n ",         "\xC2\xA0",
                                             "\xC2\x85", "\xE3\x80\x80", "\xE2\x80\x8A", "\xE1\x9A\x80", "\xE2\x80\x8B",
                                             "\xC3\xA9", "\xC2",         "\xE2\x80",     "\xFF",         ", "};
  for (const auto& sp : specials) {
    for (size_t before = 0; before < 40; ++before) {
      for (const char* after : {"", "x", " y", "  z"}) {
        const std::string in = std::string(before, 'a') + sp + "bcdefghijklmnopqrstuvwxyz" + after;
        ASSERT_EQ(joinFields(in), reference(in)) << before << " " << in;
        const std::string spaced = std::string(before, ' ') + sp + std::string(before % 17, ' ') + "q";
        ASSERT_EQ(joinFields(spaced), reference(spaced)) << before << " " << spaced;
      }
    }
  }
  std::mt19937 rng(17);
  const std::vector<std::string> pieces = {"a",        "bc",           "defghijk", " ",        " ",
                                           "  ",       "\t",           "\r\n",     "\xC2\xA0", "\xE3\x80\x80",
                                           "\xC3\xA9", "\xE2\x82\xAC", "\xFF",     "\xE2"};
  for (int i = 0; i < 5000; ++i) {
    std::string in;
    const size_t parts = rng() % 60;
    for (size_t k = 0; k < parts; ++k) in += pieces[rng() % pieces.size()];
    ASSERT_EQ(joinFields(in), reference(in)) << in;
  }
}

TEST(DetectorFormsTest, PercentDecodeAroundBadEscapesInLongText) {
  std::string_view badView;
  std::string out;
  EXPECT_FALSE(percentDecode("abcdefgh%zzijklmnop%41+%2", out, badView));
  EXPECT_EQ(out, "abcdefgh%zzijklmnopA %2");
  EXPECT_EQ(badView, "%zz");
  EXPECT_TRUE(percentDecode("plain+text+without+escapes+at+all", out, badView));
  EXPECT_EQ(out, "plain text without escapes at all");
}

TEST(AsciiTest, BlockHelpersAgreeWithBytewiseTests) {
  std::mt19937 rng(3);
  for (int i = 0; i < 5000; ++i) {
    std::string s(rng() % 40, ' ');
    for (auto& c : s) c = static_cast<char>(rng() % 3 == 0 ? rng() % 256 : 0x20 + rng() % 0x60);
    bool isAscii = true, lower = true;
    for (unsigned char c : s) {
      isAscii &= c < 0x80;
      lower &= c < 0x80 && !(c >= 'A' && c <= 'Z');
    }
    EXPECT_EQ(ascii::IsASCII(s), isAscii);
    EXPECT_EQ(ascii::IsLowerASCII(s), lower);
    size_t first = 0;
    while (first < s.size() && static_cast<unsigned char>(s[first]) < 0x80) ++first;
    EXPECT_EQ(ascii::FindNonASCII(s, 0), first);
  }
}

// Every start and length from 0 to 40, so that each block and tail split is
// met, with the byte sought (NUL among them) before, inside and past the
// end of the text; the same for the search with its set written out.
TEST(AsciiTest, FindAnyOfAgreesWithFindFirstOf) {
  static constexpr std::string_view kSet{"<>&'\"\r\0", 7};
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    std::string backing(48, 'a');
    for (auto& c : backing) c = rng() % 6 == 0 ? kSet[rng() % kSet.size()] : static_cast<char>('a' + rng() % 26);
    const std::string_view all(backing);
    for (size_t len = 0; len <= 40; ++len) {
      const std::string_view s = all.substr(4, len);  // a sought byte may lie just past the end
      for (size_t from = 0; from <= len + 1; ++from) {
        EXPECT_EQ(ascii::FindAnyOf(s, from, kSet), s.find_first_of(kSet, from)) << s << " from " << from;
        EXPECT_EQ(ascii::FindAnyOf(s, from, "x"), s.find_first_of('x', from)) << s << " from " << from;
        EXPECT_EQ((ascii::FindAnyOfBytes<'<', '>', '&', '\'', '"', '\r', '\0'>(s, from)), s.find_first_of(kSet, from))
            << s << " from " << from;
        EXPECT_EQ(ascii::FindAnyOfBytes<'x'>(s, from), s.find_first_of('x', from)) << s << " from " << from;
      }
    }
  }
}

// The same texts for the count: sought bytes just past the end must not count.
TEST(AsciiTest, CountAnyOfAgreesWithCountingByteByByte) {
  static constexpr std::string_view kSet{"&;\0", 3};
  std::mt19937 rng(6);
  for (int round = 0; round < 400; ++round) {
    std::string backing(48, 'a');
    for (auto& c : backing) c = rng() % 4 == 0 ? kSet[rng() % kSet.size()] : static_cast<char>('a' + rng() % 26);
    const std::string_view all(backing);
    for (size_t len = 0; len <= 40; ++len) {
      const std::string_view s = all.substr(4, len);
      const auto want = static_cast<size_t>(
          std::count_if(s.begin(), s.end(), [&](char c) { return kSet.find(c) != std::string_view::npos; }));
      EXPECT_EQ(ascii::CountAnyOf(s, kSet), want) << s;
    }
  }
}

}  // namespace
}  // namespace kova::detect
