// The SQL lexer and analyser: no crash, tokens tile the input in order, every
// reading ends, and a finding's fragment stays within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "screen/sql_analyser.h"
#include "screen/sql_lexer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  for (const char quote : {'\0', '\'', '"'}) {
    for (const bool backslash : {true, false}) {
      kova::sql::Lexer lexer(in, {.BackslashEscapes = backslash});
      if (quote) lexer.StartInString(quote);
      size_t end = 0;
      size_t count = 0;
      for (;;) {
        const kova::sql::Token t = lexer.Next();
        if (t.Type == kova::sql::TokenType::End) break;
        // Only the string the application opened may be empty: the value is.
        if (t.Pos < end || size_t{t.Pos} + t.Len > size || (t.Len == 0 && !(quote && count == 0))) abort();
        end = t.Pos + t.Len;
        if (++count > size + 1) abort();
      }
    }
  }

  const std::optional<kova::Finding> f = kova::analyseSQL(in);
  if (f && (f->Score <= 0 || f->Fragment.size() > kova::kMaxFragmentBytes || f->Analyser != "SQL" || f->Rule.empty()))
    abort();
  return 0;
}
