// Server-side template injection: a value that a template engine (Jinja2,
// Twig, Django, Freemarker, Velocity, Smarty, ERB, Thymeleaf, Razor, Mako,
// JSP EL, Handlebars) would evaluate as an expression or statement that does
// something.
#pragma once

#include <optional>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

// An expression in `{{ }}`, `${ }`, `#{ }`, `*{ }`, `<%= %>`, `@( )` or
// `[[ ]]` that computes (`7*7`, "computation"), calls (`{{ x.y() }}`,
// "call"), walks to internals (`__class__`, `_TemplateReference__context`,
// "object traversal"), reaches an engine's own objects (`config`,
// `request`, `self`, `_self`, "engine object"), or uses a dangerous builtin
// (`?new()`, "builtin"); a statement (`{% for … %}`, `<#assign`, `#set($`,
// `{php}`, `{system(…)}`, "statement"). A plain name such as `{{ name }}`,
// `${price}` or `{{ user.name|upper }}` (i18n, mustache), JSON, GraphQL, CSS
// and URL templates `/users/{id}` are not findings. Finding analyser
// "TEMPLATE".
std::optional<Finding> analyseTemplate(std::string_view value);

}  // namespace kova
