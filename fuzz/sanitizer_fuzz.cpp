// The HTML and form sanitizers on hostile input: no crash, the output is a
// fixed point, every "<" in it opens a tag of the allow-list, and no
// attribute is an event handler ("on..."). A pair the form sanitizer's
// shortcut lets through untouched is one the whole pipeline keeps.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "screen/field_patterns.h"
#include "screen/form_sanitizer.h"
#include "screen/html_sanitizer.h"

namespace {

bool allowedTagAt(std::string_view out, size_t lt) {
  static const char* const kAllowed[] = {
      "article", "aside",   "figure",   "section", "summary", "hgroup", "h1",         "h2",         "h3",
      "h4",      "h5",      "h6",       "br",      "div",     "hr",     "p",          "span",       "wbr",
      "abbr",    "acronym", "cite",     "code",    "dfn",     "em",     "figcaption", "mark",       "s",
      "samp",    "strong",  "sub",      "sup",     "var",     "b",      "i",          "pre",        "small",
      "strike",  "tt",      "u",        "rp",      "rt",      "ruby",   "details",    "blockquote", "q",
      "time",    "bdi",     "bdo",      "del",     "ins",     "meter",  "progress",   "a",          "map",
      "area",    "img",     "ol",       "ul",      "li",      "dl",     "dt",         "dd",         "table",
      "caption", "col",     "colgroup", "thead",   "tr",      "tbody",  "tfoot",      "td",         "th"};
  size_t i = lt + 1;
  if (i < out.size() && out[i] == '/') ++i;
  size_t end = i;
  while (end < out.size() && out[end] != ' ' && out[end] != '>') ++end;
  if (end == out.size()) return false;
  const std::string_view name = out.substr(i, end - i);
  for (const char* a : kAllowed) {
    if (name == a) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const kova::HTMLPolicy& policy = kova::SanitizePolicy();

  const std::string out = policy.Sanitize(in);
  if (policy.Sanitize(out) != out) abort();
  for (size_t lt = out.find('<'); lt != std::string::npos; lt = out.find('<', lt + 1)) {
    if (!allowedTagAt(out, lt)) abort();
  }
  // Every start tag is `<name` then ` attr="value"` pairs then `>` (values
  // hold no raw quote), and URL attributes hold nothing but relative, http(s)
  // and mailto URLs.
  for (size_t lt = out.find('<'); lt != std::string::npos; lt = out.find('<', lt + 1)) {
    if (out[lt + 1] == '/') continue;
    size_t i = out.find_first_of(" >", lt);
    while (out[i] == ' ') {
      const size_t eq = out.find("=\"", i);
      if (eq == std::string::npos) abort();
      const std::string name = out.substr(i + 1, eq - i - 1);
      if (name.size() > 2 && (name[0] == 'o' || name[0] == 'O') && (name[1] == 'n' || name[1] == 'N')) abort();
      const size_t close = out.find('"', eq + 2);
      if (close == std::string::npos) abort();
      std::string value = out.substr(eq + 2, close - eq - 2);
      if (name == "href" || name == "src" || name == "cite") {
        for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t colon = value.find(':');
        if (colon != std::string::npos && value.find_first_of("/?#") > colon) {
          const std::string scheme = value.substr(0, colon);
          if (scheme != "http" && scheme != "https" && scheme != "mailto") abort();
        }
      }
      i = close + 1;
    }
    if (out[i] != '>') abort();
  }

  // Split the input into a name and a value for the form sanitizer.
  const size_t eq = in.find('=');
  const std::string_view name = in.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? std::string_view() : in.substr(eq + 1);
  kova::FormSanitizer fs;
  const kova::SanitizedPair one = fs.SanitizeOne(name, value);
  if (fs.LeavesAsIs(name, value)) {
    if (one.pairChanged || one.name != name || one.value != value) abort();
    const kova::FieldRule rule = kova::PatternByField(kova::CleanParamName(name));
    std::string filtered(value);
    if (rule.pattern != nullptr) RE2::GlobalReplace(&filtered, *rule.pattern->Regexp, "");
    if (filtered != value || kova::SanitizePolicy().Sanitize(name) != name ||
        kova::SanitizePolicy().Sanitize(value) != value)
      abort();
  }
  (void)kova::NewFormSanitizer(kova::ParseQuery(in).values);
  return 0;
}
