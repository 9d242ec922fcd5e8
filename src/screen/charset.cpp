/*
 * Settles which character encoding a body is in, so that the checks judge the same text the
 * backend will decode. One half works on the declared label: CharsetOf extracts it in lower case,
 * and the two predicates compare it exactly, so they depend on that lowering. The other half
 * ignores labels and looks at the bytes: DetectUnicodeForm picks a form, which ToUTF8 then needs
 * together with the same bytes. No state is kept between calls.
 */
#include "screen/charset.h"

#include <array>

#include "screen/multipart.h"

namespace kova {

std::string CharsetOf(std::string_view contentType) {
  if (contentType.empty()) return {};
  Result<MediaType> mt = ParseMediaType(contentType);
  if (!mt) return {};
  auto it = mt->Params.find("charset");
  if (it == mt->Params.end()) return {};
  std::string out = it->second;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return out;
}

// An empty name matches nothing and gives false, so callers test for an absent charset first.
bool ScreenableCharset(std::string_view cs) {
  static constexpr std::array<std::string_view, 14> kNames = {
      "utf-8",           "utf8",   "us-ascii", "ascii", "iso-8859-1",  "iso8859-1",     "iso_8859-1", "iso-ir-100",
      "iso_8859-1:1987", "latin1", "latin-1",  "l1",    "csisolatin1", "ansi_x3.4-1968"};
  for (std::string_view n : kNames)
    if (cs == n) return true;
  return false;
}

bool JsonCharset(std::string_view cs) { return cs == "utf-8"; }

UnicodeForm DetectUnicodeForm(std::string_view b) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  // The four-byte marks must be tried before the two-byte ones: FF FE 00 00 also starts with the
  // UTF-16LE mark FF FE.
  if (b.size() >= 4 && ((at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF))) return UnicodeForm::UTF32BE;
  if (b.size() >= 4 && ((at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0))) return UnicodeForm::UTF32LE;
  if (b.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) return UnicodeForm::UTF16BE;
  if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) return UnicodeForm::UTF16LE;
  if (b.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return UnicodeForm::UTF8BOM;
  if (b.size() >= 4) {
    // Without a mark, the NULs around an ASCII first character decide: 00 7B 00 22 is UTF-16BE, 00
    // 00 00 7B is UTF-32BE.
    if (at(0) == 0) return at(1) != 0 ? UnicodeForm::UTF16BE : UnicodeForm::UTF32BE;
    if (at(1) == 0) return (at(2) != 0 || at(3) != 0) ? UnicodeForm::UTF16LE : UnicodeForm::UTF32LE;
  } else if (b.size() == 2) {
    if (at(0) == 0) return UnicodeForm::UTF16BE;
    if (at(1) == 0) return UnicodeForm::UTF16LE;
  }
  return UnicodeForm::UTF8;
}

namespace {

// Expects a code point up to 0x10FFFF that is no surrogate; ToUTF8 refuses others beforehand. For
// example, 0xE9 becomes C3 A9.
void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::optional<std::string> ToUTF8(std::string_view b, UnicodeForm form) {
  // Going through unsigned char keeps bytes from 0x80 up from sign-extending into the higher bits
  // of a unit.
  const auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
  std::string out;
  switch (form) {
    case UnicodeForm::UTF8:
      return std::string(b);
    case UnicodeForm::UTF8BOM:
      // Relies on the three mark bytes being there: substr throws on a shorter body.
      return std::string(b.substr(3));
    case UnicodeForm::UTF16LE:
    case UnicodeForm::UTF16BE: {
      const bool le = form == UnicodeForm::UTF16LE;
      if (b.size() % 2 != 0) return std::nullopt;
      out.reserve(b.size());
      const auto unit = [&](size_t i) { return le ? at(i) | (at(i + 1) << 8) : (at(i) << 8) | at(i + 1); };
      size_t i = 0;
      if (b.size() >= 2 && unit(0) == 0xFEFF) i = 2;
      for (; i < b.size(); i += 2) {
        uint32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00) {
          // A high surrogate needs two more bytes for its partner; at the end of the text it is
          // refused.
          if (i + 3 >= b.size()) return std::nullopt;
          const uint32_t low = unit(i + 2);
          if (low < 0xDC00 || low >= 0xE000) return std::nullopt;
          // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        } else if (u >= 0xDC00 && u < 0xE000) {
          return std::nullopt;
        }
        appendRune(out, u);
      }
      return out;
    }
    case UnicodeForm::UTF32LE:
    case UnicodeForm::UTF32BE: {
      const bool le = form == UnicodeForm::UTF32LE;
      if (b.size() % 4 != 0) return std::nullopt;
      // Four bytes in give at most four out, so this room always suffices.
      out.reserve(b.size());
      size_t i = 0;
      const auto unit = [&](size_t k) {
        return le ? at(k) | (at(k + 1) << 8) | (at(k + 2) << 16) | (at(k + 3) << 24)
                  : (at(k) << 24) | (at(k + 1) << 16) | (at(k + 2) << 8) | at(k + 3);
      };
      if (b.size() >= 4 && unit(0) == 0xFEFF) i = 4;
      for (; i < b.size(); i += 4) {
        const uint32_t u = unit(i);
        if (u > 0x10FFFF || (u >= 0xD800 && u < 0xE000)) return std::nullopt;
        appendRune(out, u);
      }
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace kova
