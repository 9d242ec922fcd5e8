// The small body and header readers behind formFieldValue: they find one
// parameter or field without a full parse, so they see the raw request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova {

// The value of one ";"-separated parameter of a header value (name compared
// in lower case, one pair of enclosing quotes removed); empty when absent.
std::string paramValue(std::string_view ct, std::string_view param);
// The first value of name in an url-encoded body, both sides unescaped.
std::optional<std::string> urlencodedField(std::string_view body, std::string_view name);
// The content of the first part named name that is not a file.
std::optional<std::string> multipartField(std::string_view body, std::string_view boundary, std::string_view name);

}  // namespace kova
