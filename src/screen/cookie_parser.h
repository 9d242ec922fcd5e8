// The standard Cookie header parser (RFC 6265 section 5.4 with the usual
// leniency): pairs that do not form a valid cookie are left out, the rest
// keep their order across all Cookie header lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/request.h"

namespace kova {

struct Cookie {
  std::string Name;
  std::string Value;  // without one pair of enclosing double quotes
};

// One ";"-separated pair of a Cookie field as the parser judged it: a
// cookie, or the trimmed text of a pair it left out.
struct CookieItem {
  bool Accepted = false;
  Cookie C;         // when accepted
  std::string Raw;  // the trimmed pair text when left out
};
// Every pair of every "Cookie" header line in order, left-out ones included:
// applications read those too, so they are examined, never dropped.
std::vector<CookieItem> ScanCookies(const Headers& h);
void ScanCookieLine(std::string_view line, std::vector<CookieItem>& out);

// Every "Cookie" header line split at ";", each pair trimmed and split at
// its first "=". Left out: a name that is not a token, a value (less its
// enclosing quotes) holding a byte outside space.."~", a double quote, ";"
// or a backslash.
std::vector<Cookie> ReadCookies(const Headers& h);
// The same for one header value.
void ParseCookieLine(std::string_view line, std::vector<Cookie>& out);

// A cookie value as Werkzeug and Python's http.cookies unquote it: a value
// in double quotes loses them, and within, a backslash and three octal
// digits (first one 0 to 3) stand for that byte, a backslash and any other
// byte for that byte. Any other value is returned as it is.
std::string UnquoteCookieValue(std::string_view raw);
// One Cookie line split as those frameworks split it: a value that starts
// with a double quote runs to its closing quote, ";" and escaped quotes
// inside included, when only white space stands between that quote and the
// next ";". Names and values are trimmed; values are unquoted; pairs with
// an empty name are left out.
void ScanFrameworkCookieLine(std::string_view line, std::vector<Cookie>& out);

// The same line as Python's http.cookies (SimpleCookie) splits it: pairs end
// at ";" or at white space outside a quoted value, so "a=1 b=\"x\"" holds
// two cookies. Values are unquoted.
void ScanSimpleCookieLine(std::string_view line, std::vector<Cookie>& out);

bool isCookieNameValid(std::string_view name);
// Strips one pair of enclosing double quotes; false when a byte is invalid.
bool parseCookieValue(std::string_view raw, std::string& value);

}  // namespace kova
