// The SQL analyser: is a value, placed where applications place request
// values in SQL (bare as a number, inside '...', inside "..."), a breakout
// followed by a statement fragment the engines accept and that does what
// injections do (a tautology, UNION SELECT, a stacked statement, a comment
// eating the rest, a time or error function, a sub-query, ...)? Words of SQL
// in prose are no finding: "select the best option", "union station",
// "O'Reilly", "it's 1-2 or 3".
#pragma once

#include <optional>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

std::optional<Finding> analyseSQL(std::string_view value);

}  // namespace kova
