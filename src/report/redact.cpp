/*
 * Decides from a field's name whether its value is a secret, and replaces such values in texts
 * bound for the logs. RedactPairs and RedactValuesOf both cut their input at "&" and "=", decode
 * the name and ask IsSecret; RedactTarget passes the query on to RedactPairs. The names in force
 * sit in one atomic shared pointer that is swapped whole, so a caller that keeps its pointer works
 * with one consistent set.
 */
#include "report/redact.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace kova {

namespace {

// The cast is needed because isalnum is undefined for negative values, which bytes above 127 have
// where char is signed.
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lowerCase(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
char fold(char c) { return upper(c) ? static_cast<char>(c + 32) : c; }

// "APIKey2" gives "api", "key" and "2": the K ends the run of capitals because a small letter
// follows it, and the digit starts a word of its own.
std::vector<std::string> wordsOf(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  const auto end = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has no specified content, so it is cleared before the next word.
    word.clear();
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!alnum(c)) {
      end();
      continue;
    }
    if (!word.empty()) {
      // A word that is not empty means the character before was a letter or digit of this same
      // word, so i is at least 1 here.
      const char prev = name[i - 1];
      const bool caseUp = lowerCase(prev) && upper(c);
      const bool runEnds = upper(prev) && upper(c) && i + 1 < name.size() && lowerCase(name[i + 1]);
      const bool kind = digit(prev) != digit(c);
      if (caseUp || runEnds || kind) end();
    }
    word += fold(c);
  }
  end();
  return words;
}

constexpr std::string_view kLongMarks[] = {"password", "passwd",        "passphrase", "passcode",  "secret",
                                           "token",    "authorization", "apikey",     "credential"};
constexpr std::string_view kShortMarks[] = {"pass", "pwd", "pw", "auth"};
constexpr std::string_view kWholeNames[] = {"cookie", "set-cookie"};

// {"billing", "card", "number"} contains {"card", "number"} at index 1. An empty run would match
// every name, hence the early false.
bool containsRun(const std::vector<std::string>& words, const std::vector<std::string>& run) {
  if (run.empty() || run.size() > words.size()) return false;
  for (size_t i = 0; i + run.size() <= words.size(); ++i)
    if (std::equal(run.begin(), run.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = fold(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A pair's name as an application reads it: "+" a space, %XX a byte.
std::string decodedName(std::string_view raw) {
  // "%77" becomes 7 * 16 + 7 = 119, a "w". A "%" without two hex digits after it is kept as it
  // stands.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] == '%' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Starts with a default set, so readers get a valid pointer even before the first SetSecretNames.
std::atomic<std::shared_ptr<const SecretNames>>& current() {
  static std::atomic<std::shared_ptr<const SecretNames>> names{std::make_shared<const SecretNames>()};
  return names;
}

}  // namespace

SecretNames::SecretNames(const std::vector<std::string>& extra, std::string_view csrfField) {
  for (const std::string& name : extra) {
    // A name without letters or digits yields no words and is dropped.
    auto words = wordsOf(name);
    if (!words.empty()) extra_.push_back(std::move(words));
  }
  for (char c : csrfField) csrfField_ += fold(c);
}

// Three forms of the name are tested: folded with separators for whole names, joined without them
// for the long marks ("api_key" becomes "apikey"), and split into words for the short marks and
// extra names, so "pass" does not match "compass".
bool SecretNames::IsSecret(std::string_view name) const {
  if (name.empty()) return false;
  std::string folded, joined;
  folded.reserve(name.size());
  for (char c : name) {
    folded += fold(c);
    if (alnum(c)) joined += fold(c);
  }
  if (!csrfField_.empty() && folded == csrfField_) return true;
  for (std::string_view whole : kWholeNames)
    if (folded == whole) return true;
  for (std::string_view mark : kLongMarks)
    if (joined.find(mark) != std::string::npos) return true;
  const auto words = wordsOf(name);
  for (const std::string& w : words)
    for (std::string_view mark : kShortMarks)
      if (w == mark) return true;
  for (const auto& run : extra_)
    if (containsRun(words, run)) return true;
  return false;
}

std::string Redacted(size_t bytes) { return fmt::format("[redacted, {} bytes]", bytes); }

// "a=1&pwd=abc&b=2" becomes "a=1&pwd=[redacted, 3 bytes]&b=2". The output is built only from the
// first secret pair on.
std::string RedactPairs(std::string_view text, const SecretNames& names) {
  std::string out;
  bool changed = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t amp = std::min(text.find('&', pos), text.size());
    const std::string_view pair = text.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && names.IsSecret(decodedName(pair.substr(0, eq)))) {
      // Copies all that came before, including the "&" in front of this pair, which is why
      // separators are added below only once changed is set.
      if (!changed) out.assign(text.substr(0, pos));
      changed = true;
      out.append(pair.substr(0, eq + 1));
      out += Redacted(pair.size() - eq - 1);
    } else if (changed) {
      out.append(pair);
    }
    if (amp == text.size()) break;
    if (changed) out += '&';
    pos = amp + 1;
  }
  return changed ? out : std::string(text);
}

std::string RedactValuesOf(std::string_view text, std::string_view pairs, const SecretNames& names) {
  std::string out(text);
  size_t pos = 0;
  while (pos < pairs.size()) {
    const size_t amp = std::min(pairs.find('&', pos), pairs.size());
    const std::string_view pair = pairs.substr(pos, amp - pos);
    pos = amp + 1;
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || !names.IsSecret(decodedName(pair.substr(0, eq)))) continue;
    const std::string_view raw = pair.substr(eq + 1);
    const std::string decoded = decodedName(raw);
    // The text may hold the value in either form: "p%40ss" is also looked for as "p@ss".
    for (const std::string_view v : {raw, std::string_view(decoded)}) {
      if (v.size() < 3) continue;
      const std::string shown = Redacted(v.size());
      // The search resumes after the replacement. Otherwise a value such as "bytes" would be found
      // again inside its own redaction, without end.
      for (size_t at = 0; (at = out.find(v, at)) != std::string::npos; at += shown.size())
        out.replace(at, v.size(), shown);
    }
  }
  return out;
}

std::string RedactTarget(std::string_view target, const SecretNames& names) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  out += RedactPairs(target.substr(q + 1), names);
  return out;
}

void SetSecretNames(std::shared_ptr<const SecretNames> names) {
  // Null is ignored, which keeps CurrentSecretNames from returning null.
  if (names) current().store(std::move(names));
}

// The returned pointer keeps its set alive even if a reload replaces it meanwhile.
std::shared_ptr<const SecretNames> CurrentSecretNames() { return current().load(); }

}  // namespace kova
