#include "screen/injection_detector.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "report/log_escape.h"
#include "report/log_manager.h"
#include "screen/html_entities.h"
#include "screen/sample_matcher.h"
#include "screen/unicode_case.h"
#include "util/colors.h"
#include "util/helpers.h"
#include "util/utf8.h"

namespace kova {
namespace {

constexpr int kMaxPasses = 5;

bool isIgnored(std::string_view v) { return v.empty() || v == "/" || v == " "; }

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

std::string removeAll(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(what, pos)) != std::string_view::npos; pos = hit + what.size()) {
    out.append(s.substr(pos, hit - pos));
  }
  out.append(s.substr(pos));
  return out;
}

void replaceByte(std::string& s, char from, char to) { std::replace(s.begin(), s.end(), from, to); }

// Whether anything was removed.
bool eraseByte(std::string& s, char c) {
  const auto end = std::remove(s.begin(), s.end(), c);
  const bool changed = end != s.end();
  s.erase(end, s.end());
  return changed;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// ASCII text without capitals: lower-casing gives it back unchanged.
bool isLowerASCII(std::string_view s) {
  bool other = false;
  for (unsigned char c : s) other |= (c >= 0x80) | (static_cast<unsigned char>(c - 'A') < 26);
  return !other;
}

void appendVariant(std::vector<std::string>& variants, std::string s) {
  if (std::find(variants.begin(), variants.end(), s) == variants.end()) variants.push_back(std::move(s));
}

}  // namespace

namespace detect {

bool percentDecode(std::string_view s, std::string& out, std::string_view& bad) {
  size_t first = 0;
  while (first < s.size() && s[first] != '%' && s[first] != '+') ++first;
  out.assign(s.substr(0, first));
  if (first == s.size()) return true;
  bool ok = true;
  for (size_t i = first; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      // Backends decode around a bad escape, so the detector does too.
      if (ok) bad = s.substr(i, 3);
      ok = false;
      out += c;
    }
  }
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
      case 'a': buf += '\a'; break;
      case 'b': buf += '\b'; break;
      case 'f': buf += '\f'; break;
      case 'n': buf += '\n'; break;
      case 'r': buf += '\r'; break;
      case 't': buf += '\t'; break;
      case 'v': buf += '\v'; break;
      case '\\': buf += '\\'; break;
      case '"': buf += '"'; break;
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

std::string joinFields(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t r = c;
    size_t n = 1;
    if (c >= 0x80) std::tie(r, n) = DecodeRune(s.substr(i));
    if (isUnicodeSpace(r)) {
      pendingSpace = !out.empty();
      i += n;
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    // Copy the run of plain ASCII non-space bytes in one step.
    size_t j = i + n;
    if (c < 0x80) {
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80 && !isUnicodeSpace(static_cast<unsigned char>(s[j]))) ++j;
    }
    out.append(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace detect

InjectionDetector::InjectionDetector(const InjectionDetector& o)
    : Value(o.Value), Score(o.Score), Scope(o.Scope), Sample(o.Sample), variants_(o.variants_) {}

InjectionDetector& InjectionDetector::operator=(const InjectionDetector& o) {
  if (this != &o) {
    Value = o.Value;
    Score = o.Score;
    Scope = o.Scope;
    Sample = o.Sample;
    variants_ = o.variants_;
  }
  return *this;
}

InjectionDetector NewInjectionDetector(std::string value) {
  InjectionDetector d;
  d.Value = std::move(value);
  return d;
}

InjectionDetector newDetector(std::string scope, std::string value, int score, std::string sample) {
  InjectionDetector d;
  d.Scope = std::move(scope);
  d.Value = std::move(value);
  d.Score = score;
  d.Sample = std::move(sample);
  return d;
}

std::shared_ptr<const SampleSnapshot> InjectionDetector::snapshot() const {
  std::shared_lock lock(mu_);
  return CurrentSamples();
}

bool InjectionDetector::IsInjection(bool useSimple) {
  if (isIgnored(Value)) return false;
  const auto snap = snapshot();
  return IsInjectionWith(*snap, useSimple);
}

bool InjectionDetector::IsInjectionWith(const SampleSnapshot& snap, bool useSimple, bool reference) {
  if (isIgnored(Value)) return false;
  std::vector<std::string> variants{Value};
  std::string cur = Value;
  std::string h;
  bool converged = false;
  std::string s;
  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    const std::string upper = UnicodeUpper(cur);
    std::string_view bad;
    (void)detect::percentDecode(upper, s, bad);
    appendVariant(variants, s);

    std::string lowered = UnicodeLower(s);
    if (!detect::unquoteLiteral(lowered, s)) s = std::move(lowered);
    appendVariant(variants, s);

    h = UnescapeHTML(s);
    appendVariant(variants, h);
    if (h == cur) {
      converged = true;
      break;
    }
    cur = h;
  }
  if (!converged) {
    variants_ = std::move(variants);
    DefaultLog().Print(color::Red("Stopped to unescape/decode as it has been done too many times.."));
    DefaultLog().Print(color::HiRed("[" + EscapeLogText(UnicodeLower(h)) + "]"));
    return true;
  }

  // The normalised forms are lower case already; only the forms before
  // them need lower-casing for the scan.
  const size_t decodedForms = variants.size();
  // A step that changed nothing gives the form just added again: it is
  // not compared with the list a second time.
  std::string t = isLowerASCII(h) ? h : UnicodeLower(h);
  replaceByte(t, ',', ' ');
  appendVariant(variants, t);
  if (eraseByte(t, '\\')) appendVariant(variants, t);
  const bool quotes = eraseByte(t, '\'');
  if (eraseByte(t, '"') || quotes) appendVariant(variants, t);
  bool controls = false;
  for (char& c : t) {
    if (c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v' || c == '\b') {
      c = ' ';
      controls = true;
    }
  }
  if (controls) appendVariant(variants, t);
  appendVariant(variants, detect::joinFields(t));

  std::vector<std::string> lowered;
  std::vector<std::string_view> scanned;
  lowered.reserve(decodedForms);
  scanned.reserve(variants.size());
  bool found = false;
  for (size_t i = 0; i < variants.size(); ++i) {
    std::string_view r = variants[i];
    if (i < decodedForms && !isLowerASCII(r)) {
      lowered.push_back(UnicodeLower(r));
      r = lowered.back();
    }
    // Forms that only differed in case give the same result again.
    if (std::find(scanned.begin(), scanned.end(), r) != scanned.end()) continue;
    const auto m = MatchedInjectionsWith(snap, r, useSimple, false, reference);
    if (ScoreByInjections(r, m) > 0) {
      found = true;
      break;
    }
    scanned.push_back(r);
  }
  variants_ = std::move(variants);
  return found;
}

std::vector<std::string> InjectionDetector::MatchedInjections(std::string_view text, bool useSimple, bool firstOnly) {
  const auto snap = snapshot();
  return MatchedInjectionsWith(*snap, text, useSimple, firstOnly);
}

std::vector<std::string> InjectionDetector::MatchedInjectionsWith(const SampleSnapshot& snap, std::string_view text,
                                                                  bool useSimple, bool firstOnly, bool reference) {
  // The text is copied only when an exception is removed from it.
  std::string removed;
  std::string_view u = text;
  for (const auto& e : snap.SampleExceptions) {
    if (!e.empty() && u.find(e) != std::string_view::npos) {
      removed = removeAll(u, e);
      u = removed;
    }
  }
  const std::vector<SampleHit> hits = reference ? ReferenceMatch(snap.ActiveSamples, u, useSimple, firstOnly)
                                                : snap.Matcher->Match(u, useSimple, firstOnly);
  std::vector<std::string> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) out.push_back(*hit.Sample);
  if (!hits.empty()) {
    Scope = *hits.back().Scope;
    Sample = *hits.back().Sample;
  }
  return out;
}

int InjectionDetector::ScoreByInjections(std::string_view text, const std::vector<std::string>& matches) {
  std::unordered_map<std::string_view, size_t> counts;
  long long score = static_cast<long long>(matches.size());
  for (const auto& m : matches) {
    auto [it, inserted] = counts.try_emplace(m, 0);
    if (inserted) it->second = substrIndexes(text, m).size();
    score += static_cast<long long>(m.size() + it->second);
  }
  Score = static_cast<int>(std::min<long long>(score, std::numeric_limits<int>::max()));
  return Score;
}

std::string InjectionDetector::String(std::string_view vector) const {
  return fmt::format("[{}] +{:3d}p [ {} ] Injection with [{}]", vector, Score, Scope, Sample);
}

}  // namespace kova
