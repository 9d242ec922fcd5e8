// HTML5 character-reference decoding as the tokenizer does it in text:
// named references from the full table (the legacy names also without
// their semicolon, longest name first), decimal and hexadecimal references.
#pragma once

#include <string>
#include <string_view>

namespace kova {

// The replacement text of a named reference given without "&" (for example
// "amp;" or "amp"); empty when the table holds no such name.
std::string_view LookupHTMLEntity(std::string_view name);

// The text with every character reference decoded. Texts without "&" are
// returned as they are.
std::string UnescapeHTML(std::string_view s);

}  // namespace kova
