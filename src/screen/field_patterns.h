// Character filters for form and query fields, chosen by field name: a field
// named like a zip code may only hold letters, digits and a few separators.
#pragma once

#include <re2/re2.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

// Every character the pattern matches is removed from the value.
struct FieldPattern {
  std::string Pattern;              // RE2 syntax, a character class
  std::vector<std::string> Fields;  // "name" or "name:maximum bytes"
  std::unique_ptr<const RE2> Regexp;
  std::array<bool, 128> RemovesASCII{};  // the ASCII characters the class matches

  // Whether the filter leaves value as it is, told from a table for text
  // of ASCII alone; other text has to go through Regexp to tell.
  bool KeepsASCII(std::string_view value) const {
    for (const char c : value) {
      const auto b = static_cast<unsigned char>(c);
      if (b >= 0x80 || RemovesASCII[b]) return false;
    }
    return true;
  }
};

// The filters, compiled once, in the order PatternByField searches them.
// Where a cleaned name can reach two filters, the stricter one for the kind
// of field comes first ("nombre": letters of any script; "id": letters,
// digits, "_", "-").
const std::vector<FieldPattern>& FieldPatterns();

struct FieldRule {
  const FieldPattern* pattern = nullptr;  // none applies
  int max = 0;                            // 0: no length limit
};

// The filter for a cleaned field name. An entry applies when it equals the
// name, or starts with the name and ":" (then its number is the limit);
// failing that, for names longer than 5 bytes, an entry longer than 5 bytes
// applies when the name starts or ends with it (no limit then).
FieldRule PatternByField(std::string_view cleanedName);
// The same for a field name as the client wrote it: PatternByField of its
// cleaned form, remembered per thread by the name as written.
FieldRule PatternForName(std::string_view name);

// The name lower-cased with every character other than "a" to "z" removed:
// "User_Name[2]" gives "username".
std::string CleanParamName(std::string_view name);

}  // namespace kova
