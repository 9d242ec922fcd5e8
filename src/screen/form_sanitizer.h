// The form sanitizer: cleans request parameters the injection detector let
// through. Each pair goes through the character filter its field name
// chooses (FieldPatterns), then through the HTML sanitizer (SanitizePolicy).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "report/attack.h"
#include "util/url.h"

namespace kova {

struct CookiePair {
  std::string Name;
  std::string Value;
};

// What a sanitizer can be made from.
using FormInput = std::variant<std::monostate,                      // nothing
                               std::map<std::string, std::string>,  // name -> value
                               kova::Values,                        // name -> values (first taken)
                               std::vector<CookiePair>>;            // cookies (last of a name counts)

struct SanitizedPair {
  std::string name;
  std::string value;
  bool pairChanged = false;
};

class FormSanitizer {
 public:
  FormInput Input;
  std::map<std::string, std::string> Values;  // the sanitized pairs
  std::vector<std::string> Changed;           // sanitized names of changed pairs, in processing order

  // Replaces Values by the sanitized pairs and appends to Changed. A pair
  // named "id" stays as it is. Values are taken as their parser decoded
  // them; nothing is decoded here.
  void Sanitize();

  // One pair through its field's filter and the HTML sanitizer. The result
  // is final: it is never decoded again.
  SanitizedPair SanitizeOne(std::string_view name, std::string_view value) const;

  // Whether SanitizeOne gives the pair back as it is, decided from its bytes
  // without running it: neither text holds a byte the HTML sanitizer writes
  // differently, and the field's filter, if any, keeps the value (within its
  // length, ASCII characters it does not remove). False only means that
  // sanitizing has to run to tell.
  bool LeavesAsIs(std::string_view name, std::string_view value) const;

  // Every pair of Values as a one-value list.
  kova::Values ToURLValues() const;

  SanitizeRecord ToRecord() const { return SanitizeRecord{Changed, Values}; }
};

// Stores the input, fills Values from it and runs Sanitize.
FormSanitizer NewFormSanitizer(FormInput input = std::monostate{});

}  // namespace kova
