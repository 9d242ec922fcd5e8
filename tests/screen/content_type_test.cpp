/*
 * Sorts Content-Type values into multipart, url-encoded, other or unreadable, and checks how the
 * type and its parameters are parsed. One table runs through ClassifyContentType forwards and then
 * backwards, because the last answer is kept between calls and must not be given for a different
 * type. A second table runs through ParseMediaType and compares the lower-cased type and the
 * unquoted boundary.
 */
#include "screen/content_type.h"

#include <gtest/gtest.h>

#include "screen/multipart.h"

namespace kova {
namespace {

TEST(ContentTypeTest, BodyKindFollowsTheParsedMediaType) {
  struct Case {
    const char* ct;
    BodyKind kind;
  };
  // Unreadable is for a value that names a form type and does not parse. The same flaw without a
  // form type is Other: "text/plain; charset" lacks its "=" and gives Other, while
  // "application/x-www-form-urlencoded; charset" gives Unreadable.
  const Case cases[] = {
      {"multipart/form-data; boundary=X", BodyKind::Multipart},
      {"multipart/form-data ; boundary=X", BodyKind::Multipart},
      {"multipart/form-data\t;\tboundary=X", BodyKind::Multipart},
      {"multipart/form-data;boundary = X", BodyKind::Multipart},
      {" MULTIPART/FORM-DATA; BOUNDARY=\"X Y\"", BodyKind::Multipart},
      {"multipart/form-data", BodyKind::Multipart},
      {"application/x-www-form-urlencoded", BodyKind::UrlEncoded},
      {"Application/X-WWW-Form-Urlencoded ; charset=\"utf-8\"", BodyKind::UrlEncoded},
      {"application/x-www-form-urlencodedx", BodyKind::Other},
      // the spelling Werkzeug reads as a form too
      {"application/x-url-encoded", BodyKind::UrlEncoded},
      {"Application/X-URL-Encoded; charset=utf-8", BodyKind::UrlEncoded},
      {"application/x-url-encoded, text/plain", BodyKind::Unreadable},
      {"multipart/form-datax; boundary=X", BodyKind::Other},
      {"multipart/mixed; boundary=X", BodyKind::Other},
      {"text/plain; note=\"multipart/form-data; boundary=X\"", BodyKind::Other},
      {"application/json", BodyKind::Other},
      {"", BodyKind::Other},
      {"text/plain; charset", BodyKind::Other},
      // a form type in a value that does not parse is not guessed at
      {"multipart/form-data x; boundary=X", BodyKind::Unreadable},
      {"multipart/form-data, text/plain", BodyKind::Unreadable},
      {"application/x-www-form-urlencoded; charset", BodyKind::Unreadable},
      {"multipart/form-data; boundary=\"X", BodyKind::Unreadable},
      {"text/plain, multipart/form-data; boundary=X", BodyKind::Unreadable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyContentType(c.ct), c.kind) << c.ct;
  }
  // The answer for the last type asked about is remembered: asked again,
  // right after another type and twice in a row, every type reads the same.
  for (size_t i = std::size(cases); i-- > 0;) {
    EXPECT_EQ(ClassifyContentType(cases[i].ct), cases[i].kind) << cases[i].ct;
    // The temporary string holds the same text at another address, so the repeated answer has to
    // depend on the characters.
    EXPECT_EQ(ClassifyContentType(std::string(cases[i].ct)), cases[i].kind) << cases[i].ct;
  }
}

TEST(ContentTypeTest, ParametersAsRFC9110WritesThem) {
  struct Case {
    const char* ct;
    const char* type;
    const char* boundary;
  };
  // With the C++ escapes removed, the third boundary is "a\\b\"c" and reads a\b"c. In the fourth,
  // \b is a quoted pair, so the backslash goes and the b stays: abc.
  const Case cases[] = {
      {"multipart/form-data ; boundary=X", "multipart/form-data", "X"},
      {"multipart/form-data;boundary=\"a b\"", "multipart/form-data", "a b"},
      {"multipart/form-data; boundary=\"a\\\\b\\\"c\"", "multipart/form-data", "a\\b\"c"},
      {"multipart/form-data; boundary=\"a\\bc\"", "multipart/form-data", "abc"},
      {"Multipart/Form-Data; Boundary=X; charset=utf-8;", "multipart/form-data", "X"},
  };
  for (const Case& c : cases) {
    auto mt = ParseMediaType(c.ct);
    ASSERT_TRUE(mt.ok()) << c.ct;
    EXPECT_EQ(mt->Type, c.type) << c.ct;
    EXPECT_EQ(mt->Params["boundary"], c.boundary) << c.ct;
  }
}

}  // namespace
}  // namespace kova
