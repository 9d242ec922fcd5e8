// Server-side template injection: a value that a template engine (Jinja2,
// Twig, Django, Freemarker, Velocity, Smarty, ERB, Thymeleaf, Razor, Mako,
// JSP EL, Handlebars) would evaluate as an expression or statement that does
// something.
#pragma once

#include <optional>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

// An expression in `{{ }}`, `${ }`, `#{ }`, `*{ }`, `<% %>`, `@( )`, `@{ }`
// or `[[ ]]` that computes (`7*7`, "computation"), calls (anything in
// `{{ }}`; in the forms JavaScript, Ruby and Razor share, only what runs,
// loads or reads: `${require('x')}`, "call"), runs a backtick command
// (`<%= `id` %>`, "command"), walks to internals (`__class__`, also spelt
// `\x5f\x5f`, `_TemplateReference__context`, "object traversal"), reaches an
// engine's own objects (`config`, `request`, `self`, `_self`, "engine
// object"), or uses a dangerous builtin (`?new()`, "builtin"); a statement
// (`{% for … %}`, `<#assign`, `#set($`, `{php}`, `{system(…)}`,
// `{fetch file=…}`, `<%@ page`, "statement"). A plain name such as `{{ name }}`,
// `${price}` or `{{ user.name|upper }}` (i18n, mustache), JSON, GraphQL, CSS
// and URL templates `/users/{id}` are not findings. Finding analyser
// "TEMPLATE".
std::optional<Finding> analyseTemplate(std::string_view value);

}  // namespace kova
