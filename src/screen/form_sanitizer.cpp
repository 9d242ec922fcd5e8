#include "screen/form_sanitizer.h"

#include <re2/re2.h>

#include <array>

#include "screen/field_patterns.h"
#include "screen/html_sanitizer.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace kova {

namespace {

std::map<std::string, std::string> pairsOf(const FormInput& input) {
  std::map<std::string, std::string> out;
  if (const auto* m = std::get_if<std::map<std::string, std::string>>(&input)) {
    out = *m;
  } else if (const auto* v = std::get_if<kova::Values>(&input)) {
    for (const auto& [name, vals] : *v) out[name] = vals.empty() ? std::string() : vals.front();
  } else if (const auto* cookies = std::get_if<std::vector<CookiePair>>(&input)) {
    for (const auto& c : *cookies) out[c.Name] = c.Value;
  }
  return out;
}

// RE2 matches no byte that is not part of valid UTF-8, so a filter that keeps
// only some characters would let such bytes through; none of them is a
// character any filter keeps.
void dropInvalidUTF8(std::string& v) {
  size_t i = 0;
  while (i < v.size() && static_cast<unsigned char>(v[i]) < 0x80) ++i;
  if (i == v.size()) return;
  std::string out(v, 0, i);
  while (i < v.size()) {
    const auto [r, n] = DecodeRune(std::string_view(v).substr(i));
    if (!(r == kRuneError && n == 1)) out.append(v, i, n);
    i += n;
  }
  v = std::move(out);
}

// Whether a1 + a2 and b1 + b2 are the same text.
bool joinedEqual(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2) {
  if (a1.size() + a2.size() != b1.size() + b2.size()) return false;
  if (a1.size() > b1.size()) {
    std::swap(a1, b1);
    std::swap(a2, b2);
  }
  // a1 is the shorter head: b1 = a1 + m, a2 = m + b2.
  const size_t k = b1.size() - a1.size();
  return b1.substr(0, a1.size()) == a1 && a2.substr(0, k) == b1.substr(a1.size()) && a2.substr(k) == b2;
}

}  // namespace

FormSanitizer NewFormSanitizer(FormInput input) {
  FormSanitizer fs;
  fs.Values = pairsOf(input);
  fs.Input = std::move(input);
  fs.Sanitize();
  return fs;
}

void FormSanitizer::Sanitize() {
  std::map<std::string, std::string> sanitized;
  for (const auto& [name, value] : Values) {
    if (name == "id") {
      sanitized[name] = value;
      continue;
    }
    // The parser decoded the value already; decoding again would turn an
    // encoded "%3C" the client meant literally into markup.
    SanitizedPair p = SanitizeOne(name, value);
    if (p.pairChanged) Changed.push_back(p.name);
    sanitized[std::move(p.name)] = std::move(p.value);
  }
  Values = std::move(sanitized);
}

namespace {

// Whether s holds one of Set. Names and most values are a few bytes long:
// a table lookup a byte costs less there than setting up a sixteen-byte
// compare for each byte of the set.
template <char... Set>
bool holdsAnyOf(std::string_view s) {
  static constexpr auto kInSet = [] {
    std::array<bool, 256> t{};
    ((t[static_cast<unsigned char>(Set)] = true), ...);
    return t;
  }();
  if (s.size() >= 32) return ascii::FindAnyOfBytes<Set...>(s) != std::string_view::npos;
  bool hit = false;
  for (const char c : s) hit |= kInSet[static_cast<unsigned char>(c)];
  return hit;
}

// Whether sanitizing under rule gives the pair back as it is. Text without
// markup, references, CR or NUL is only escaped by the HTML sanitizer, and
// escaping changes just these bytes; a field's filter keeps a value within
// its length whose characters it does not match (told here for ASCII).
bool keptAsIs(std::string_view name, std::string_view value, const FieldRule& rule) {
  const auto holdsChanged = holdsAnyOf<'<', '>', '&', '\'', '"', '\r', '\0'>;
  if (holdsChanged(name) || holdsChanged(value)) return false;
  if (rule.pattern == nullptr) return true;
  if (rule.max > 0 && value.size() > static_cast<size_t>(rule.max)) return false;
  return rule.pattern->KeepsASCII(value);
}

}  // namespace

bool FormSanitizer::LeavesAsIs(std::string_view name, std::string_view value) const {
  return keptAsIs(name, value, PatternForName(name));
}

SanitizedPair FormSanitizer::SanitizeOne(std::string_view name, std::string_view value) const {
  if (name == "id") return {std::string(name), std::string(value), false};
  const FieldRule rule = PatternForName(name);
  if (keptAsIs(name, value, rule)) return {std::string(name), std::string(value), false};

  std::string v(value);
  if (rule.max > 0 && v.size() > static_cast<size_t>(rule.max)) v.resize(static_cast<size_t>(rule.max));
  if (rule.pattern != nullptr) {
    if (rule.pattern->Pattern.rfind("[^", 0) == 0) dropInvalidUTF8(v);
    RE2::GlobalReplace(&v, *rule.pattern->Regexp, "");
  }

  const HTMLPolicy& policy = SanitizePolicy();
  SanitizedPair out{policy.Sanitize(name), policy.Sanitize(v), false};
  // The sanitizer's output is final: nothing decodes it afterwards.
  out.pairChanged = !joinedEqual(out.name, out.value, name, value);
  return out;
}

kova::Values FormSanitizer::ToURLValues() const {
  kova::Values out;
  for (const auto& [name, value] : Values) out.Set(name, value);
  return out;
}

}  // namespace kova
