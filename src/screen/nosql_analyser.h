// NoSQL (MongoDB) injection: query operators smuggled into a value or a
// field name, and JavaScript that breaks out of a $where string.
#pragma once

#include <optional>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

// A MongoDB operator as a field name's key (`user[$ne]`, rule "operator in
// name") or as an object key (`{"$gt": ""}`, `, $where: '1'`, "operator");
// a string breakout into $where JavaScript (`'; return true; var x='`,
// `' && this.password.match(/.*/)//`, `';sleep(5000);`, "where injection"); a
// JavaScript tautology (`|| 1==1`, "tautology"); a mongo shell call
// (`db.getCollection(`, "shell call"); a key that pollutes Object.prototype
// (`a[__proto__][x]`, `constructor[prototype]`, "prototype pollution");
// server-side JavaScript reaching the process (`require('child_process')`,
// `process.mainModule`, `constructor.constructor(`, "javascript
// injection"). Prices and shell variables are not findings. Finding
// analyser "NOSQL".
std::optional<Finding> analyseNoSQL(std::string_view value);

}  // namespace kova
