// The Java, PHP, template, JNDI, LDAP, CR/LF and NoSQL analysers on hostile
// input: no crash, no hang, and every finding is well formed: its analyser's
// name, a rule, a positive score, and a fragment of at most
// kMaxFragmentBytes that is a piece of the value. A value without the bytes
// a language's forms start with is no finding of that language: no "${" no
// lookup, no line break no header line, no parenthesis no filter, no
// opener no template.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "screen/analysers.h"
#include "screen/crlf_analyser.h"
#include "screen/java_analyser.h"
#include "screen/jndi_analyser.h"
#include "screen/ldap_analyser.h"
#include "screen/nosql_analyser.h"
#include "screen/path_analyser.h"
#include "screen/php_analyser.h"
#include "screen/shell_analyser.h"
#include "screen/sql_analyser.h"
#include "screen/template_analyser.h"
#include "screen/xss_analyser.h"

namespace {

using Analyse = std::optional<kova::Finding> (*)(std::string_view);

struct Analyser {
  std::string_view name;
  Analyse run;
};

constexpr Analyser kAnalysers[] = {
    {"JAVA", kova::analyseJava},   {"PHP", kova::analysePHP},   {"TEMPLATE", kova::analyseTemplate},
    {"JNDI", kova::analyseJNDI},   {"LDAP", kova::analyseLDAP}, {"CRLF", kova::analyseCRLF},
    {"NOSQL", kova::analyseNoSQL},
};

void check(const Analyser& a, std::string_view value) {
  const std::optional<kova::Finding> f = a.run(value);
  if (!f) return;
  if (f->Analyser != a.name || f->Rule.empty() || f->Score <= 0) abort();
  if (f->Fragment.size() > kova::kMaxFragmentBytes) abort();
  if (value.find(f->Fragment) == std::string_view::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.find("${") == std::string_view::npos && kova::analyseJNDI(in)) abort();
  bool breakByte = false;
  for (unsigned char c : in) breakByte = breakByte || c == '\r' || c == '\n' || c >= 0xC4;
  if (!breakByte && kova::analyseCRLF(in)) abort();
  if (in.find_first_of("()") == std::string_view::npos && kova::analyseLDAP(in)) abort();
  if (in.find_first_of("{<[@#$") == std::string_view::npos && kova::analyseTemplate(in)) abort();
  // The registry's shared pass skips an analyser only where it finds
  // nothing. A plain word (letters, digits, "_") is left to the shell by
  // choice, not for want of bytes.
  const kova::AnalyserMask woken = kova::AnalysersWoken(in);
  bool plainWord = true;
  for (const unsigned char c : in) plainWord = plainWord && (std::isalnum(c) || c == '_');
  if (!plainWord)
    for (const Analyse run :
         std::initializer_list<Analyse>{kova::analyseSQL, kova::analyseXSS, kova::analyseShell, kova::analysePath,
                                        kova::analyseJava, kova::analysePHP, kova::analyseTemplate, kova::analyseJNDI,
                                        kova::analyseLDAP, kova::analyseCRLF, kova::analyseNoSQL}) {
      const std::optional<kova::Finding> f = run(in);
      if (f && !(woken & kova::MaskOf(*kova::AnalyserByName(f->Analyser)))) abort();
    }
  for (const Analyser& a : kAnalysers) {
    check(a, in);
    // The same bytes at the end of a view: nothing reads past it.
    if (!in.empty()) check(a, in.substr(1));
  }
  return 0;
}
