// The request checks that CheckRequest runs, each a small unit that takes
// the request and returns an error (block) or none (pass, possibly after
// rewriting the request), and the examinations they run, exported so that
// kova-inspect can run exactly what a check runs on a single value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "screen/analyser.h"
#include "screen/check_request.h"
#include "screen/cookie_parser.h"
#include "screen/injection_detector.h"
#include "screen/multipart.h"
#include "screen/urlencoded.h"
#include "util/request.h"
#include "util/result.h"
#include "util/url.h"

namespace kova {

// What one examination looked at and what it found.
struct Examination {
  std::string Vector;  // "URL", "UA", "COOKIE", "FORM", "JSON", "XML", "HEADER"
  // The texts handed to detectors, in order; kept only on a thread where a
  // KeepExaminedTexts lives (the proxy has no use for a copy of each).
  std::vector<std::string> Examined;
  bool Injection = false;
  InjectionDetector Detector;  // the one that judged (the last one run)
  // Where the judged text stood when a name says more than the value alone:
  // a path in a JSON or XML body, a header name. Logged as Field=value.
  std::string Field;
  // The field whose values the verdict holds when Field does not say (a
  // form field judged by the catalogues): names a secret to be redacted.
  std::string ValueField;
  // An analyser's finding, when an analyser judged (Detector then carries
  // it as a verdict: Scope the analyser, Sample its rule and fragment).
  std::optional<Finding> Analysis;
  // A JSON or XML examination found the text not to be of its format at all
  // (bad syntax), rather than refused within it.
  bool NotOfFormat = false;

  // The check's error text for a finding.
  std::string String() const { return Detector.String(Vector); }
};

// While one lives, examinations on this thread fill Examination::Examined.
class KeepExaminedTexts {
 public:
  KeepExaminedTexts();
  ~KeepExaminedTexts();
  KeepExaminedTexts(const KeepExaminedTexts&) = delete;
  KeepExaminedTexts& operator=(const KeepExaminedTexts&) = delete;

 private:
  bool before_;
};

// Runs one detector on text against samples and records it in e; true on an
// injection.
bool examineInto(Examination& e, std::string_view text, bool useSimple, const SampleSnapshot& samples);
// examineInto, but with the analysers on a value that is a JSON document
// (a filter, a cart, a consent record) is judged string by string, as the
// application reads it once parsed.
bool examineValueInto(Examination& e, std::string_view value, bool useSimple, const SampleSnapshot& samples);
// Whether examineValueInto judges value as JSON.
bool carriesJSON(std::string_view value);
// Runs the analysers of mask on value and records a finding in e; true on
// a finding.
bool analyseInto(Examination& e, std::string_view value, AnalyserMask mask);
// The same on value alone, without the forms decoding derives.
bool analyseOnceInto(Examination& e, std::string_view value, AnalyserMask mask);
// One field as the exclusions leave it: its analysers on value, then the
// catalogues of fs (with SIMPLE when useSimple) on text; true on a finding.
// Everywhere the analysers judge first, so that a value both find is
// reported by what it does.
bool examineFieldInto(Examination& e, std::string_view text, std::string_view value, bool useSimple,
                      const FieldScreen& fs);
// The analysers on each pair's decoded name and value, as the exclusions of
// check leave them; Field names the pair of a finding.
bool analysePairs(Examination& e, std::string_view check, const UrlPairs& pairs, const SampleSnapshot& samples);
// Reports e's finding under its vector and returns the check's error; in
// detection-only mode reports it as such and returns none, so the request
// goes on.
MaybeError reportFinding(const Request& r, const Examination& e);

// The body formats screened when opted in, by media type: JSON for
// */json and */*+json, XML for */xml and */*+xml.
enum class BodyFormat { None, JSON, XML };
BodyFormat screenedBodyFormat(std::string_view contentType, const ScreenSettings& s);

// Methods that may carry a body (exact comparison).
bool isBodyMethod(std::string_view method);

// The User-Agent, detector without SIMPLE.
MaybeError checkHEADERS(const Request& r, const ScreenSettings& s);
// Whether an X-Forwarded-For, X-Real-IP (an address list) or Forwarded
// value holds only what proxies write: addresses, "unknown", obfuscated
// identifiers, and for Forwarded a host, a scheme and token extensions.
bool IsForwardingValue(std::string_view name, std::string_view value);
// Whether r has a body or may have one: a declared length, bytes read, or a
// chunked body not read whole.
bool carriesBody(const Request& r);
// A body, declared or chunked, on a method that should carry none.
MaybeError checkPAYLOAD(const Request& r);
// Each cookie value but the CSRF cookie, each pair the cookie parser does not
// accept as its raw text, then all of them joined.
MaybeError checkCookies(const Request& r, const ScreenSettings& s);
// URL path and query with SIMPLE; only the query pairs sanitizing changes
// are rewritten in the forwarded query.
MaybeError checkGET(Request& r, const ScreenSettings& s);
// Dispatch by the parsed Content-Type: multipart uploads, url-encoded forms,
// refusal of a form type that does not parse, else checkPAYLOAD.
MaybeError checkPOST(Request& r, const ScreenSettings& s);
MaybeError checkFORM(Request& r, const ScreenSettings& s);
MaybeError checkUPLOAD(Request& r, const ScreenSettings& s);
// The headers listed in ScreenHeaders, every field of each, like the
// User-Agent.
MaybeError checkListedHeaders(const Request& r, const ScreenSettings& s);
// JSON and XML bodies: every string (and member name) or element text and
// attribute value; unreadable or over-limit bodies are refused.
MaybeError checkJSON(const Request& r, const ScreenSettings& s);
MaybeError checkXML(const Request& r, const ScreenSettings& s);
// With JSON or XML screening on, a body of any other type: screened as JSON
// or XML when it parses as such (in UTF-8, or in the UTF-16 or UTF-32 that
// backends detect), else examined as text when its type is text/plain or
// absent or it opens like JSON or XML. A charset the detector cannot read
// text in is refused.
MaybeError checkOtherBody(const Request& r, const ScreenSettings& s);
// The examination of checkOtherBody; e.Vector says how the body was read:
// "JSON", "XML" or "BODY" (as text), empty when it was not looked at.
Examination examineOtherBody(std::string_view body, std::string_view contentType, const ScreenSettings& s,
                             const SampleSnapshot& samples);

// The largest url-encoded body the form parser reads.
inline constexpr size_t kMaxFormBytes = 10 << 20;

struct UploadName {
  std::string FileName;
  std::string ContentType;  // the type the content is validated against
};
// Cleans the part's file name (decoded from its Content-Disposition) and
// checks extension and declared type against uploadTypes, rewriting the
// part's Content-Type and Content-Disposition. Both results are empty when
// the part has no extension or no Content-Type.
UploadName fixMultipartFilename(const Request& r, Part& part, const std::map<std::string, std::string>& uploadTypes);

// What a url-encoded or multipart field is forwarded as: the sanitized name,
// and the sanitized value with quotes written as character references.
std::string formNameForBackend(std::string_view name);
std::string formValueForBackend(std::string_view name, std::string_view value);

// Judges a pair the sanitizer changed as the backend will read it: name and
// value with the sanitizer's escapes read back. Removed markup, NUL bytes
// or characters a field's filter drops can join two halves the detector
// passed into one attack. True on an injection.
bool examineSanitizedPair(Examination& e, std::string_view name, std::string_view value, bool useSimple,
                          const SampleSnapshot& samples);

// The decoded URL path less one leading "/", with SIMPLE.
Examination examinePath(std::string_view decodedPath, const SampleSnapshot& samples);
// The raw query rewritten so that names and values stay apart, with SIMPLE;
// pairs are the query's as SplitUrlPairs gives them.
Examination examineQuery(std::string_view rawQuery, const UrlPairs& pairs, const SampleSnapshot& samples);
Examination examineQuery(std::string_view rawQuery, const SampleSnapshot& samples);
// The decoded names of the pairs ParseQuery keeps from a raw query (both
// halves decode), each with how often it comes, in ascending order: what the
// examination of a query needs of ParseQuery's map, without building it.
// The names are views into pairs (the query's, as SplitUrlPairs gives them).
using NameCounts = std::vector<std::pair<std::string_view, size_t>>;
NameCounts QueryNameCounts(const UrlPairs& pairs);
// The text checkQuery examines for a raw query with those names.
std::string rewriteQueryForExamination(std::string_view rawQuery, const NameCounts& names);
// The same text built in one pass whatever the repetitions; the rewrite
// above takes it for all but small queries, where searching step by step
// costs less than building its tables.
std::string rewriteQueryInOnePass(std::string_view rawQuery, const NameCounts& names);
// The User-Agent after the platform semicolons are removed.
Examination examineUserAgent(std::string_view userAgent, const SampleSnapshot& samples);
// Each cookie but csrfField, each pair the parser left out as its raw text,
// then the values of both joined in order.
Examination examineCookies(const std::vector<CookieItem>& items, std::string_view csrfField,
                           const SampleSnapshot& samples);
// The cookies of those lines as Werkzeug and Python's http.cookies split and
// unquote them, each but csrfField, then joined; only lines with a double
// quote read otherwise, so others are not looked at. True on an injection.
bool examineUnquotedCookies(Examination& e, const std::vector<std::string_view>& lines, std::string_view csrfField,
                            const SampleSnapshot& samples);
// The Cookie header values through the cookie scanner.
Examination examineCookieHeader(std::string_view header, std::string_view csrfField, const SampleSnapshot& samples);
// Field by field: the name, then the field's values joined.
Examination examineFormValues(const Values& form, const SampleSnapshot& samples);
// The same for a form's pairs as SplitUrlPairs gives them (all decoded
// without a bad escape): fields in the order of their names, the values of
// one field in arrival order.
Examination examineFormPairs(const UrlPairs& pairs, const SampleSnapshot& samples);
// Another header's value, cleaned the same way; Field names the header.
Examination examineHeader(std::string_view name, std::string_view value, const SampleSnapshot& samples);

struct BodyLimits {
  size_t maxBytes = 1 << 20;
  int maxDepth = 32;
};
// A JSON or XML body value by value, stopping at the first injection. A body
// that cannot be read within the limits is judged too, by a verdict whose
// Scope says why: "SYNTAX", "DEPTH", "LENGTH" or (XML) "DOCTYPE".
Examination examineJSON(std::string_view body, const BodyLimits& limits, const SampleSnapshot& samples);
Examination examineXML(std::string_view body, const BodyLimits& limits, const SampleSnapshot& samples);
// A url-encoded body through the form parser; parser errors are returned.
Result<Examination> examineForm(std::string_view body, const SampleSnapshot& samples);
// A multipart/form-data body whose boundary is taken from its first
// delimiter line: the fields that are not files, as a form, and the names of
// all parts. Reader errors are returned.
Result<Examination> examineMultipart(std::string_view body, const SampleSnapshot& samples);

}  // namespace kova
