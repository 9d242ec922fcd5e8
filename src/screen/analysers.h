// The registry of language analysers: which ones a value goes through,
// chosen by settings and by where the value lands, and the run that hands
// back the first finding.
//
// Where a value lands decides which languages it can be read in:
// - a query, form, multipart, cookie, JSON or XML value (and a value inside
//   JSON carried by one of them) reaches application code, which may paste
//   it into any of them: every analyser;
// - a field name is read by the same code as a key (PHP and Rails read
//   brackets in names, NoSQL operators come as a[$ne]): every analyser;
// - the URL path is a file name to the backend's router and file system, and
//   text to the templates and logs that show it: paths, markup, commands,
//   templates and lookups, SQL for routes that take an id from it, CR/LF for
//   the redirects that echo it; not LDAP or NoSQL, which no router builds;
// - the User-Agent and other header values end up in logs (lookups), log
//   and admin pages (markup), analytics tables (SQL) and CGI environments
//   (commands); they are not paths, filters, queries of a document store or
//   serialised objects, and CR/LF never survive header parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/analyser.h"

namespace kova {

enum class AnalyserId : uint8_t { SQL, XSS, SHELL, PATH, JAVA, PHP, TEMPLATE, JNDI, LDAP, CRLF, NOSQL };
inline constexpr size_t kAnalyserCount = 11;

// A set of analysers, one bit per AnalyserId.
using AnalyserMask = uint32_t;
inline constexpr AnalyserMask kNoAnalysers = 0;
inline constexpr AnalyserMask kAllAnalysers = (AnalyserMask{1} << kAnalyserCount) - 1;
constexpr AnalyserMask MaskOf(AnalyserId a) { return AnalyserMask{1} << static_cast<unsigned>(a); }

// "SQL", "XSS", ... as logged and as settings name them.
std::string_view AnalyserName(AnalyserId a);
// The analyser a setting names, in any letter case.
std::optional<AnalyserId> AnalyserByName(std::string_view name);
// The names in mask, in registry order.
std::vector<std::string> AnalyserNames(AnalyserMask mask);

// Where a value lands (see above).
enum class Placement : uint8_t { Value, Name, Path, UserAgent, Header };
// The analysers that judge a value in placement p.
AnalyserMask AnalysersAt(Placement p);

// The strings and member names of the JSON object or array value is (white
// space around it allowed), or written percent-encoded once, as cookies
// carry one; false when it is none.
bool JSONStringsOf(std::string_view value, std::vector<std::string>& strings);

// Runs the analysers of mask on value as the backend decodes it, then on
// the forms a second decoding gives (an application that percent-decodes
// again, "+" as space, up to two more times), and on each string of a JSON
// document the value carries; the first finding, or nothing.
std::optional<Finding> RunAnalysers(std::string_view value, AnalyserMask mask);

// The same on value alone, with no derived form.
std::optional<Finding> RunAnalysersOnce(std::string_view value, AnalyserMask mask);

// The analysers that may find something in value: each of the others finds
// nothing there, lacking the bytes it starts from.
AnalyserMask AnalysersWoken(std::string_view value);

}  // namespace kova
