// The HTML/JS analyser: whether a value forms markup or script that runs in
// a page, in each place a backend may write it:
// - HTML text: the value as a browser tokenizes it (tags, attributes,
//   comments, raw-text elements, SVG and MathML foreign content, and the
//   reading with the namespaces confused, as mutation shapes exploit);
// - inside an attribute value, double-quoted, single-quoted or unquoted:
//   the value closes it and adds attributes or markup;
// - at the start of a URL attribute (href, src, action, ...): the scheme as
//   the URL parser reads it;
// - inside a JavaScript string literal ('...', "...", `...`): the value
//   closes it (or opens a template substitution) and forms code that calls
//   something or writes to a sink.
//
// Markup that runs nothing is not a finding: `<b>`, `<div class="x">`,
// `<a href="https://...">`, `"Bob" <bob@example.com>`, `a < b`, `I <3 you`.
// Markup that runs script is, even when it is written as an example in a
// forum post (`<script src=app.js>`, `<button onclick="go()">`): it would run
// in any page that shows it unescaped.
//
// Script is judged by a small JavaScript tokenizer: a breakout must be
// followed by tokens that form valid code (a string followed by a word, as
// in O'Reilly, is a syntax error, and a script with a syntax error runs
// nothing), and the code must call something, construct, tag a template, or
// assign to a sink (location, innerHTML, an on* handler, ...).
#pragma once

#include <optional>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

std::optional<Finding> analyseXSS(std::string_view value);

}  // namespace kova
