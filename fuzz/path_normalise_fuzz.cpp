// NormalisePath against a plain reading written step by step, one whole-
// string pass per rule, slow and simple; and analysePath on the same bytes:
// no crash, no hang, a short fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "screen/path_analyser.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Three bytes are enough: the only caller passes four hex digits, so at most 0xFFFF. Surrogate
// halves are not paired; each is written as its own three bytes.
std::string utf8(unsigned cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// Output is never rescanned, so a nested escape loses one layer per call: "%252e" gives "%2e", and
// only the next call gives ".". Malformed or cut-off escapes are copied through unchanged.
std::string decodeOnce(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '%' && i + 5 < in.size() && (in[i + 1] == 'u' || in[i + 1] == 'U') && hexDigit(in[i + 2]) >= 0 &&
        hexDigit(in[i + 3]) >= 0 && hexDigit(in[i + 4]) >= 0 && hexDigit(in[i + 5]) >= 0) {
      out += utf8(std::stoul(in.substr(i + 2, 4), nullptr, 16));
      i += 6;
    } else if (in[i] == '%' && i + 2 < in.size() && hexDigit(in[i + 1]) >= 0 && hexDigit(in[i + 2]) >= 0) {
      out += static_cast<char>(std::stoul(in.substr(i + 1, 2), nullptr, 16));
      i += 3;
    } else {
      out += in[i];
      i += 1;
    }
  }
  return out;
}

// Code point to the ASCII byte a path reads, or -1.
int twin(unsigned cp) {
  if (cp <= 0x7F) return static_cast<int>(cp);
  // Full-width forms sit at a fixed distance from ASCII: 0xFF0E - 0xFF01 + 0x21 is 0x2E, a dot.
  if (cp >= 0xFF01 && cp <= 0xFF5E) return static_cast<int>(cp - 0xFF01 + 0x21);
  if (cp == 0x2215 || cp == 0x2044) return '/';
  if (cp == 0x2216 || cp == 0xFE68) return '\\';
  return -1;
}

// Overlong forms are decoded, not refused: C0 AE gives 0 * 64 + 0x2E, a dot. Well-formed
// characters without an ASCII twin keep their original bytes.
std::string lenientUtf8(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    unsigned b = static_cast<unsigned char>(in[i]);
    size_t need = 0;
    if (b >= 0xC0 && b < 0xE0) need = 2;
    if (b >= 0xE0 && b < 0xF0) need = 3;
    if (b >= 0xF0 && b < 0xF8) need = 4;
    bool ok = need > 0 && i + need <= in.size();
    for (size_t k = 1; ok && k < need; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (ok) {
      unsigned cp = need == 2 ? (b & 0x1F) : need == 3 ? (b & 0x0F) : (b & 0x07);
      for (size_t k = 1; k < need; ++k) cp = cp * 64 + (static_cast<unsigned char>(in[i + k]) & 0x3F);
      int t = twin(cp);
      // Handled apart from twin(), which can return only one byte.
      if (cp == 0x2026)
        out += "...";
      else if (t >= 0)
        out += static_cast<char>(t);
      else
        out += in.substr(i, need);
      i += need;
    } else {
      // C0 and C1 vanish when no continuation byte follows; any other undecodable byte stays, and
      // reading resumes at the very next byte.
      if (b != 0xC0 && b != 0xC1) out += in[i];
      i += 1;
    }
  }
  return out;
}

std::string reference(const std::string& value) {
  std::string s = value;
  for (int round = 0; round < kova::kPathDecodeRounds; ++round) {
    std::string next = decodeOnce(s);
    if (next == s) break;
    s = next;
  }
  s = lenientUtf8(s);
  // The cut comes after both decoding steps, so "%00" and the overlong C0 80 end the path too.
  if (size_t nul = s.find('\0'); nul != std::string::npos) s.erase(nul);
  for (char& c : s)
    if (c == '\\') c = '/';
  bool absolute = !s.empty() && s[0] == '/';
  bool trailing = !s.empty() && s.back() == '/';
  std::vector<std::string> raw;
  std::string cur;
  for (char c : s) {
    if (c == '/') {
      raw.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last segment has no slash after it, so it is pushed here, empty if the text ends in a
  // slash.
  raw.push_back(cur);
  std::vector<std::string> kept;
  for (std::string seg : raw) {
    // Suffixes go before dots are judged, so "..;x" counts as "..".
    if (seg.find(';') != std::string::npos) seg = seg.substr(0, seg.find(';'));
    if (seg.find("::$") != std::string::npos) seg = seg.substr(0, seg.find("::$"));
    // Empty segments also land here. The else branch therefore holds some character other than a
    // dot or space, which stops its trimming loop before the segment runs empty.
    if (seg.find_first_not_of(". ") == std::string::npos) {
      size_t dots = 0;
      for (char c : seg) dots += c == '.';
      // Three or more dots also climb one level, and spaces between dots are ignored.
      seg = dots == 0 ? "" : dots == 1 ? "." : "..";
    } else {
      while (seg.back() == '.' || seg.back() == ' ') seg.pop_back();
    }
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A climb with nothing left to remove is kept, even in an absolute path: "/../a" stays as it
      // is, while "a/b/../c/" becomes "a/c/".
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else
        kept.push_back("..");
      continue;
    }
    kept.push_back(seg);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) out += (i ? "/" : "") + kept[i];
  // With no segments left, "/" already stands for the root and a second slash would be wrong.
  if (trailing && !kept.empty()) out += "/";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string value(reinterpret_cast<const char*>(data), size);
  if (kova::NormalisePath(value) != reference(value)) abort();
  if (auto f = kova::analysePath(value)) {
    if (f->Fragment.size() > kova::kMaxFragmentBytes || f->Score <= 0 || f->Analyser != "PATH") abort();
  }
  return 0;
}
