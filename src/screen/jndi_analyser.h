// Log4Shell: a value that a Log4j 2 logger would turn into a JNDI lookup,
// however its lookups hide the word.
#pragma once

#include <optional>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

// Evaluates the value's `${prefix:key:-default}` lookups as Log4j 2 does
// (innermost first, defaults, lower/upper, quoted date literals) to a bounded
// depth, and finds a lookup whose resolved name is `jndi:` with a naming
// protocol (rule "jndi lookup"), or an environment or system lookup nested in
// another one ("lookup exfiltration"). Finding analyser "JNDI".
std::optional<Finding> analyseJNDI(std::string_view value);

}  // namespace kova
