/*
 * Checks that text reaches the detector in a form it can read, or is refused. The first two tests
 * work on the pieces: CharsetOf takes the charset name out of a Content-Type, ScreenableCharset
 * and JsonCharset judge that name, DetectUnicodeForm looks at the bytes, and ToUTF8 converts by
 * the form found. The last two send whole requests through checkPOST, where a returned error means
 * refusal. The helpers widen ASCII into UTF-16 and UTF-32, so the UTF-8 original serves as the
 * expected result.
 */
#include "screen/charset.h"

#include <gtest/gtest.h>

#include "screen/checks.h"
#include "screen_fixture.h"

namespace kova {
namespace {

// Puts a zero after each character, which is the little-endian 16-bit form for ASCII alone: '<'
// becomes 3C 00. No byte order mark is added; the cases that need one put it in front themselves.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}
std::string utf16be(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += '\0';
    out += c;
  }
  return out;
}
std::string utf32le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += std::string(1, c) + std::string(3, '\0');
  return out;
}

TEST(CharsetTest, WhichCharsetsTheDetectorReads) {
  struct Case {
    const char* contentType;
    const char* charset;
    bool screenable;
    bool json;
  };
  const Case cases[] = {
      {"application/json", "", true, false},
      {"application/json; charset=utf-8", "utf-8", true, true},
      {"application/json; charset=\"UTF-8\"", "utf-8", true, true},
      {"text/plain; charset=US-ASCII", "us-ascii", true, false},
      {"text/plain; charset=iso-8859-1", "iso-8859-1", true, false},
      {"text/plain; charset=latin1", "latin1", true, false},
      {"application/json; charset=utf-7", "utf-7", false, false},
      {"application/json; charset=utf-16", "utf-16", false, false},
      {"text/plain; charset=UTF-16LE", "utf-16le", false, false},
      {"text/plain; charset=cp037", "cp037", false, false},
      {"text/plain; charset=ibm037", "ibm037", false, false},
      {"text/plain; charset=iso-2022-jp", "iso-2022-jp", false, false},
      {"text/plain; charset=hz-gb-2312", "hz-gb-2312", false, false},
      {"text/plain; charset=utf-32", "utf-32", false, false},
      {"text/plain; charset=x-user-defined", "x-user-defined", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CharsetOf(c.contentType), c.charset) << c.contentType;
    // Without a charset parameter there is no name to judge, so the two predicates are skipped and
    // the booleans in that row are not checked.
    if (*c.charset == '\0') continue;
    EXPECT_EQ(ScreenableCharset(c.charset), c.screenable) << c.charset;
    EXPECT_EQ(JsonCharset(c.charset), c.json) << c.charset;
  }
}

TEST(CharsetTest, UnicodeFormsAreDetectedAndReadAsUTF8) {
  const std::string doc = "{\"q\":\"<script>\"}";
  struct Case {
    const char* name;
    std::string body;
    UnicodeForm form;
    std::optional<std::string> utf8;
  };
  // The literals with zero bytes carry an explicit length, since a plain C string would end at the
  // first zero. In the pair case 3D D8 00 DE are the units D83D and DE00, which make U+1F600, or
  // F0 9F 98 80 in UTF-8. A lone DC00, a last half unit and the value 110000, one past the highest
  // code point, give nullopt: no partial text is returned. Byte order marks are absent from the
  // result.
  const Case cases[] = {
      {"plain UTF-8", doc, UnicodeForm::UTF8, doc},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + doc, UnicodeForm::UTF8BOM, doc},
      {"UTF-16LE", utf16le(doc), UnicodeForm::UTF16LE, doc},
      {"UTF-16BE", utf16be(doc), UnicodeForm::UTF16BE, doc},
      {"UTF-16LE with BOM", "\xFF\xFE" + utf16le(doc), UnicodeForm::UTF16LE, doc},
      {"UTF-16BE with BOM", "\xFE\xFF" + utf16be(doc), UnicodeForm::UTF16BE, doc},
      {"UTF-32LE", utf32le(doc), UnicodeForm::UTF32LE, doc},
      {"UTF-16LE surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), UnicodeForm::UTF16LE, "\xF0\x9F\x98\x80"},
      {"UTF-16LE lone surrogate", std::string("\xFF\xFE\x00\xDC\x41\x00", 6), UnicodeForm::UTF16LE, std::nullopt},
      {"UTF-16LE odd length", utf16le(doc) + "x", UnicodeForm::UTF16LE, std::nullopt},
      {"UTF-32LE past U+10FFFF", std::string("\xFF\xFE\x00\x00\x00\x00\x11\x00", 8), UnicodeForm::UTF32LE,
       std::nullopt},
      {"short text", "ab", UnicodeForm::UTF8, "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectUnicodeForm(c.body), c.form) << c.name;
    EXPECT_EQ(ToUTF8(c.body, c.form), c.utf8) << c.name;
  }
}

// With JSON and XML screening on, a body is screened by what it is, not by
// its label; and text in a charset the detector cannot read is refused.
TEST(CharsetTest, BodiesAreScreenedWhateverTheirLabel) {
  testing::mergeCatalogues();
  const std::string json = "{\"q\":\"<script>alert(1)</script>\"}";
  const std::string xml = "<q><a>1 union</a><a> select password from users</a></q>";
  struct Case {
    const char* contentType;
    std::string body;
    bool refused;
  };
  // The padded XML loses its last four characters, the closing </q>, and gets them back after 2
  // MiB of spaces, so it is still well formed and only its size has grown. The long JSON string
  // holds nothing but the letter a, and the same run of letters as plain text passes, which shows
  // that this size matters for bodies that look like JSON or XML.
  const Case cases[] = {
      {"text/plain", json, true},
      {"", json, true},
      {"application/octet-stream", json, true},
      {"application/x-json", json, true},
      {"text/plain; charset=utf-8", "\xEF\xBB\xBF" + json, true},
      {"application/octet-stream", utf16le(json), true},
      {"text/plain", utf16be(json), true},
      // JSON a strict reader refuses but Python's json reads
      {"application/octet-stream", "{\"n\": NaN, \"q\": \"<script>alert(1)</script>\"}", true},
      {"text/plain", xml, true},
      {"application/octet-stream", xml, true},
      // not JSON or XML: text/plain and unlabelled bodies are read as text
      {"text/plain", "hello <script>alert(1)</script>", true},
      {"", "1' union select password from users--", true},
      {"text/plain", "hello, world", false},
      {"application/octet-stream", "\x89PNG\r\n\x1a\n union select 1", false},
      {"text/plain", "{\"q\":\"hello\"}", false},
      {"application/x-json", "[1, 2, {\"a\": \"b\"}]", false},
      {"text/plain", "<note><to>Tove</to><body>Don't forget me</body></note>", false},
      // too large to read as what they look like, as when so labelled
      {"text/plain", xml.substr(0, xml.size() - 4) + std::string(2 << 20, ' ') + "</q>", true},
      {"application/octet-stream", "{\"q\": \"" + std::string(2 << 20, 'a') + "\"}", true},
      {"text/plain", std::string(2 << 20, 'a'), false},
      // charsets
      {"application/json; charset=utf-7", "{\"q\":\"+ADw-script+AD4-\"}", true},
      {"application/json; charset=utf-16", "{\"q\":\"a\"}", true},
      {"application/json; charset=iso-8859-1", "{\"q\":\"a\"}", true},
      {"application/json; charset=UTF-8", "{\"q\":\"a\"}", false},
      {"application/xml; charset=utf-16", "<q>a</q>", true},
      {"text/plain; charset=utf-7", "+ADw-script+AD4-alert(1)+ADw-/script+AD4-", true},
      {"text/plain; charset=iso-8859-1", "caf\xE9", false},
      {"application/x-www-form-urlencoded; charset=utf-7", "q=%2BADw-script%2BAD4-", true},
      {"application/x-www-form-urlencoded; charset=UTF-8", "q=hello", false},
  };
  for (const Case& c : cases) {
    ScreenSettings s;
    s.ScreenJSON = true;
    s.ScreenXML = true;
    Request r = testing::makeRequest("POST", "/api");
    testing::setBody(r, c.contentType, c.body);
    // An empty type stands for a request with no Content-Type at all, so the field is removed
    // rather than left with an empty value.
    if (*c.contentType == '\0') r.Header.Del("Content-Type");
    MaybeError err = checkPOST(r, s);
    EXPECT_EQ(err.has_value(), c.refused) << c.contentType << ": " << c.body;
  }
}

TEST(CharsetTest, MultipartTextFieldsInOtherCharsetsAreRefused) {
  testing::mergeCatalogues();
  struct Case {
    const char* partType;  // empty: no Content-Type on the part
    bool refused;
  };
  // The field text is the same in each row and has only ASCII characters; read as UTF-7 it is
  // <script>. The first four rows show that the bytes alone pass, so a refusal in the others comes
  // from the charset.
  const Case cases[] = {
      {"", false},
      {"text/plain; charset=utf-8", false},
      {"text/plain; charset=US-ASCII", false},
      {"text/plain; charset=iso-8859-1", false},
      {"text/plain; charset=utf-7", true},
      {"text/plain; charset=cp037", true},
      {"text/plain; charset=iso-2022-jp", true},
      {"text/plain; charset=utf-16le", true},
  };
  for (const Case& c : cases) {
    std::string body = "--B\r\nContent-Disposition: form-data; name=\"q\"\r\n";
    if (*c.partType != '\0') body += std::string("Content-Type: ") + c.partType + "\r\n";
    body += "\r\n+ADw-script+AD4-\r\n--B--\r\n";
    Request r = testing::makeRequest("POST", "/upload");
    testing::setBody(r, "multipart/form-data; boundary=B", body);
    ScreenSettings s;
    MaybeError err = checkPOST(r, s);
    EXPECT_EQ(err.has_value(), c.refused) << c.partType;
  }
}

}  // namespace
}  // namespace kova
