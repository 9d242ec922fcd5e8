// The character encodings the checks can judge text in, and the transcoding
// of the Unicode encodings some backends detect in a body by themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova {

// The charset parameter of a Content-Type, lower-cased; empty when absent
// or when the type does not parse.
std::string CharsetOf(std::string_view contentType);

// Text the detector reads as the backend does: UTF-8, US-ASCII and
// ISO-8859-1 (in which every ASCII byte is that character), by their common
// names. Others (UTF-7, UTF-16, EBCDIC code pages, ISO-2022 escapes, ...)
// would be decoded by the backend into text nobody judged.
bool ScreenableCharset(std::string_view charset);
// JSON is UTF-8 (RFC 8259): no other charset parameter is accepted.
bool JsonCharset(std::string_view charset);

enum class UnicodeForm { UTF8, UTF8BOM, UTF16LE, UTF16BE, UTF32LE, UTF32BE };
// The encoding a JSON body is in as Python's json module detects it (RFC
// 4627's rule): a byte order mark, else the pattern of NUL bytes in the
// first four.
UnicodeForm DetectUnicodeForm(std::string_view body);
// The body as UTF-8: a UTF-8 byte order mark dropped, UTF-16 and UTF-32
// transcoded. Nothing when the body is not valid text of its form.
std::optional<std::string> ToUTF8(std::string_view body, UnicodeForm form);

}  // namespace kova
