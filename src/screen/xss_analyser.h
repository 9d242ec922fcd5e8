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
//   something or writes to a sink;
// - as code itself (written into a script or a handler unquoted), judged
//   the strictest: only what an injection calls (alert, eval of a computed
//   text, a computed index such as top['al'+'ert']) or writes
//   (document.cookie, location, innerHTML);
// - each of these also after the attribute's character references are
//   decoded, and a Markdown link's URL.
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
// nothing), and the code must call something that acts on the page, tag a
// template with it, or assign to a sink (location, innerHTML, an on*
// handler, ...). Where the context already says "script" (an event
// handler, a javascript: URL) any call counts.
//
// Raw text the value opens itself (textarea, title, style, noscript, ...)
// is read as markup too: it is markup wherever the page puts the value into
// SVG or MathML.
#pragma once

#include <optional>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

std::optional<Finding> analyseXSS(std::string_view value);

}  // namespace kova
