// Url-encoded pairs (queries and form bodies) as written and as decoded, and
// the rewrite that changes only the pairs the sanitizer changed: every other
// byte, separators, order and repeated names included, reaches the backend
// as the client sent it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova {

struct UrlPair {
  size_t Begin = 0;  // span of "name=value" in the text, separator excluded
  size_t End = 0;
  // "+" as space, valid escapes decoded, a bad "%" kept. Views: into the
  // text itself where there was nothing to decode, otherwise into the
  // decoded bytes of the pairs that hold the pair.
  std::string_view Name;
  std::string_view Value;
  bool BadEscape = false;  // the pair held a "%" not followed by two hex digits
};

// The pairs of one text, in order. Their names and values stay valid while
// both this and the text it was split from live (moving it keeps them).
class UrlPairs {
 public:
  UrlPairs() = default;
  explicit UrlPairs(std::string_view text);

  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  const UrlPair& operator[](size_t i) const { return pairs_[i]; }
  std::vector<UrlPair>::const_iterator begin() const { return pairs_.begin(); }
  std::vector<UrlPair>::const_iterator end() const { return pairs_.end(); }

 private:
  std::vector<UrlPair> pairs_;
  // Decoding never lengthens a text: room for the whole of it is taken once,
  // and only when some name or value needs decoding.
  std::unique_ptr<char[]> decoded_;
};

// Pairs separated by "&" or ";" (empty segments skipped), each split at its
// first "="; a pair without "=" has an empty value. Decoding is the lenient
// one backends use: a bad escape stays as written and the rest is decoded.
// visit sees each pair in order; the pair is only valid during the call.
void ForEachUrlPair(std::string_view text, const std::function<void(const UrlPair&)>& visit);
// The same pairs, kept.
UrlPairs SplitUrlPairs(std::string_view text);

// The replacement for one pair (name, value, both decoded), or nothing to
// keep its text as written.
using PairEdit = std::function<std::optional<std::pair<std::string, std::string>>(const UrlPair&)>;

// text with each pair that edit replaces written as QueryEscape(name) "="
// QueryEscape(value); all other bytes stay as they were.
std::string RewriteUrlPairs(std::string_view text, const PairEdit& edit);
// The same with text's pairs as SplitUrlPairs gives them, split already; nothing
// when edit replaced no pair (text is then what goes on, no copy of it made).
std::optional<std::string> RewriteUrlPairs(std::string_view text, const UrlPairs& pairs, const PairEdit& edit);

}  // namespace kova
