// The forms of one value that the injection detector scans: decoding passes
// (upper-case and percent-decode; lower-case and read as a string literal;
// HTML character references) until the value stops changing, at most five,
// then the normalised forms (commas, backslashes, quotes, control
// characters, runs of white space).
//
// Two derivations give the same list for every input: the plain one runs
// each step as written, and the one used in screening skips a step when the
// text holds none of the bytes the step acts on (its output would be its
// input), maps ASCII eight bytes at a time, and fuses upper-casing with
// percent-decoding.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kova::detect {

inline constexpr int kMaxPasses = 5;
// The value, three forms per pass, five normalised forms.
inline constexpr size_t kMaxForms = 1 + 3 * kMaxPasses + 5;

// What a derivation may hold: asked for the bytes of each new form before it
// is kept; false stops the derivation (ValueForms::refused).
class FormAllowance {
 public:
  virtual ~FormAllowance() = default;
  virtual bool Take(size_t bytes) = 0;
};

struct ValueForms {
  // The distinct forms in order (exact byte comparison), the value first.
  std::vector<std::string> variants;
  // variants[0, decoded) come from the decoding passes and are scanned
  // lower-cased; the rest are lower case already.
  size_t decoded = 0;
  // For a decoded form, the index of a form equal to it lower-cased, or -1
  // when unknown (the scan then lower-cases it).
  ValueForms() { lowered.fill(-1); }
  std::array<int, kMaxForms> lowered;
  // False when five passes did not reach a stable form.
  bool converged = false;
  // The result of the last pass when the value did not converge.
  std::string last;
  // The allowance ran out: the forms are incomplete (and not converged).
  bool refused = false;
};

// With an allowance, each form past the value itself is paid for from it.
ValueForms DeriveForms(std::string_view value, FormAllowance* allowance = nullptr);
// The same, step by step: the reference the fast path is held to.
ValueForms DeriveFormsPlain(std::string_view value);

// Query-component percent-decoding ("+" is a space). Every valid "%XX" is
// decoded even when the text holds bad escapes; a "%" not followed by two
// hex digits stays as it is. Returns false when there was such a "%", with
// bad set to it and at most two bytes after it (the first in the text).
bool percentDecode(std::string_view s, std::string& out, std::string_view& bad);
// The same into out, which has room for s.size() bytes; returns the length
// written and clears ok (setting bad) at the first bad escape.
size_t percentDecodeInto(std::string_view s, char* out, bool& ok, std::string_view& bad);
// Decodes text as the body of a double-quoted literal; false when it is not
// one (line feed, bare double quote, unknown or malformed escape).
bool unquoteLiteral(std::string_view text, std::string& out);
// The words of s (split at runs of Unicode white space) joined with one space.
std::string joinFields(std::string_view s);

}  // namespace kova::detect
