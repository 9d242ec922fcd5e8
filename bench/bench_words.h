// The words the form and detector benchmarks build their texts from, and
// the fixed generator that strings them together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Ordinary comment text (an order and its delivery).
inline const std::vector<std::string_view>& CommentWords() {
  static const std::vector<std::string_view> words = {
      "order",    "delivery", "parcel",     "thank",   "you",    "quick",   "arrived", "Tuesday",
      "well",     "wrapped",  "everything", "was",     "in",     "two",     "shirts",  "size",
      "trousers", "belt",     "week",       "before",  "kind",   "regards", "street",  "number",
      "city",     "postcode", "phone",      "evening", "please", "call",    "invoice", "payment"};
  return words;
}

// French and German words as a form carries them: accented letters
// percent-encoded UTF-8, capitals on both sides of ASCII.
inline const std::vector<std::string_view>& AccentedWords() {
  static const std::vector<std::string_view> words = {
      "caf%C3%A9", "d%C3%A9j%C3%A0", "%C3%89t%C3%A9", "gr%C3%BC%C3%9Fe", "M%C3%BCnchen", "na%C3%AFve",    "fa%C3%A7ade",
      "%C3%A0",    "bient%C3%B4t",   "Stra%C3%9Fe",   "merci",           "livraison",    "%C3%9Cbergabe", "Paket",
      "re%C3%A7u", "mardi"};
  return words;
}

// Appends words drawn by the generator x to out until it reaches end
// bytes: each after "+", now and then after "%2C+" (a comma and a space).
inline void AppendWords(std::string& out, const std::vector<std::string_view>& words, uint32_t& x, size_t end) {
  while (out.size() < end) {
    x = x * 1103515245 + 12345;
    out += (x >> 28) == 0 ? "%2C+" : "+";
    out += words[(x >> 16) % words.size()];
  }
}
