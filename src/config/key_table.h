// The key table: every key of kova.yml once, with its type, default, range,
// reload behaviour, reader and documentation. The loader, the strict checks,
// the range replacements, the example file and the kova.yml(5) reference all
// read this one table, so they cannot drift apart.
//
// Adding a setting:
//  1. a member in Configuration (configuration.h) that holds its value;
//  2. one entry in ConfigKeys() (key_table.cpp), where the list order is the
//     order of the example file and of the reference page; give it the
//     member (the type picks the reader), the default as the reference
//     shows it, a range for whole numbers (what a value outside it is
//     replaced by), whether a reload changes it, what reads it and its
//     documentation. A key shown in the example file gets its comment
//     lines in `example`;
//  3. its use.
// Nested mappings (Ban, Limits) list their keys in `keys`, checked like the
// top level. Durations ("60s", "10m") bind an int64_t of nanoseconds, rates
// ("50/s") a std::optional<Rate>.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/configuration.h"

namespace YAML {
class Node;
}

namespace kova {

enum class KeyType {
  Bool,        // true or false
  Switch,      // true or false; absent keeps the difference (the default decides)
  Int,         // a whole number, 32 bits
  Text,        // a scalar
  List,        // a list of texts
  Names,       // a list of names, or one name written alone ("all")
  TextMap,     // a mapping of names to texts
  ListMap,     // a mapping of names to lists of texts
  Duration,    // "60s", "10m", "1h30m", "500ms", "1d"
  Rate,        // "50/s", "5/m", "100/h", "1000/d"
  Mapping,     // a mapping of the keys `keys` lists
  Exclusions,  // a list of mappings of the keys `keys` lists
  Notes,       // text for the reader; read by nothing
};

// "a whole number", "true or false", ... as the reference and the error
// messages call the type.
std::string_view KeyTypeName(KeyType t);

enum class Reload {
  Live,     // a reload changes it (at the next request or handshake)
  Restart,  // fixed at start: a reload that changes it is logged as needing a restart
};

// A whole number's range; a value outside it is replaced by `fallback` (also
// the default when the key is absent or 0), logged once as a warning.
struct IntRange {
  int min = 1;
  int max = 2147483647;
  int fallback = 0;
};

// Reads a value the generic readers do not cover into the record; mistakes
// are reported through ReportConfigMistake.
using CustomReader = void (*)(const YAML::Node& value, Configuration& c);

// The member a key fills; the key's type tells how it is read.
using KeyBinding =
    std::variant<std::monostate, bool Configuration::*, std::optional<bool> Configuration::*, int Configuration::*,
                 std::string Configuration::*, std::vector<std::string> Configuration::*,
                 std::map<std::string, std::string> Configuration::*,
                 std::map<std::string, std::vector<std::string>> Configuration::*, int64_t Configuration::*,
                 std::optional<Rate> Configuration::*, CustomReader>;

// How the key appears in the example file kova writes.
struct ExampleText {
  // Written before the key: blank lines and "# " comment lines, each ending
  // in a line break. Empty and no `sample` and not `value`: not in the file.
  std::string_view before;
  // Written in place of "Key: value" (e.g. a commented-out sample).
  std::string_view sample;
  // Whether "Key: value" with the value in force is written.
  bool value = false;
  // The value shown, when not the bound member's (e.g. an effective switch).
  std::string (*shown)(const Configuration&) = nullptr;
};

struct ConfigKey {
  std::string_view name;
  KeyType type = KeyType::Text;
  KeyBinding bind;
  std::string_view defaultText;  // as the reference shows it ("" : none)
  std::optional<IntRange> range;
  std::string_view rangeText;  // a range the reader enforces itself, for the reference
  Reload reload = Reload::Live;
  std::string_view reloadNote;  // when a reload changes only part of it
  std::string_view readBy;      // one phrase: what reads it
  std::string_view doc;         // the reference's paragraph
  ExampleText example;
  std::vector<ConfigKey> keys;  // of a Mapping or of each entry of Exclusions
  // Set for keys no step reads: a use is warned about as having no effect.
  bool unread = false;
};

// Every top-level key, in the order of the example file and the reference.
const std::vector<ConfigKey>& ConfigKeys();
// The key of that exact name (top level), or null.
const ConfigKey* FindConfigKey(std::string_view name);
// The nested key of a Mapping or Exclusions entry, or null.
const ConfigKey* FindNestedKey(const ConfigKey& parent, std::string_view name);
// The names of keys, sorted (for the suggestion of the nearest one).
std::vector<std::string> KeyNames(std::span<const ConfigKey> keys);

// Reads value into c as key says, reporting mistakes on the file being read.
void ReadConfigKey(const ConfigKey& key, const YAML::Node& value, Configuration& c);
// Records "line N: Key: what" as an error of the file being read (the key
// being read names it); nothing outside ParseConfigYAML.
void ReportConfigMistake(const YAML::Node& at, std::string_view what);

// The value of key in c as the example file and YAML write it.
std::string FormatKeyValue(const ConfigKey& key, const Configuration& c);

// Replaces the whole numbers outside their range by their fallback (the
// defaults step).
void ApplyKeyRanges(Configuration& c);

// Whether key holds the same value in a and b.
bool SameKeyValue(const ConfigKey& key, const Configuration& a, const Configuration& b);
// "Key: ..." lines for the keys fixed at start that a reload from old to
// next changed; running is the record the process started with.
std::vector<std::string> RestartNeeded(const Configuration& running, const Configuration& old,
                                       const Configuration& next);

// The kova.yml(5) reference page in roff (man(7) macros).
std::string ReferencePage();

}  // namespace kova
