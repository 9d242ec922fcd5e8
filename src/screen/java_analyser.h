// Java injection: serialised objects, expression languages (OGNL, Spring
// EL, JSP EL) reaching classes, and the class names deserialisation
// gadgets and command execution go through.
#pragma once

#include <optional>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

// A serialised object stream (raw, `rO0AB` base64, `aced0005` hex,
// "serialized object"); OGNL (`#_memberAccess`, `#context[`, `(#x=`,
// `@java.lang.Runtime@getRuntime()`, `%{#…}`, "ognl"); a Spring EL type
// reference `T(java.lang.Runtime)` ("type reference"); a class of a
// sensitive package that runs commands, loads code or names a gadget
// (`java.lang.ProcessBuilder`, `javax.script.ScriptEngineManager`,
// "sensitive class"); a reflective call chain (`.getClass().forName(`, or one
// reflective call inside `${`, `#{`, `%{`, "reflection"); the class loader
// through bean properties (`class.module.classLoader`, "class loader
// access"); a JSON "@type" or "@class" naming a class ("type gadget").
// Java's unicode escapes (`\u0023`) are read as its lexers read them.
// Platform tokens such as `(Java; U; MIDP-2.0)` and prose about Java are
// not findings. Finding analyser "JAVA".
std::optional<Finding> analyseJava(std::string_view value);

}  // namespace kova
