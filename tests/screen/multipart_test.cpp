/*
 * Exercises reading and writing of multipart bodies and the header parsing beneath them.
 * MultipartReader splits a body into Part objects one NextPart call at a time, undoing transfer
 * encodings on the way; FileName, ReadDisposition, ParseMediaType and ScanMediaParams interpret
 * header values; MultipartWriter produces bodies that the reader must be able to take apart again.
 * Malformed input has to end in an error or an "unreadable" mark rather than a guess, because the
 * backend might guess differently.
 */
#include "screen/multipart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kova {
namespace {

// Calls NextPart until it reports the end or an error and returns the parts completed by then. The
// error goes to lastErr if the caller passed one; on success lastErr is left as it was, so callers
// start with an empty MaybeError.
std::vector<Part> readAll(std::string_view body, std::string boundary, MaybeError* lastErr = nullptr) {
  MultipartReader r(body, std::move(boundary));
  std::vector<Part> parts;
  for (;;) {
    // A fresh Part for each call, since the previous one was moved into the vector.
    Part p;
    bool done = false;
    MaybeError err = r.NextPart(p, done);
    // The error is looked at before done, so a failing call adds no half-read part to the result.
    if (err) {
      if (lastErr != nullptr) *lastErr = err;
      break;
    }
    if (done) break;
    parts.push_back(std::move(p));
  }
  return parts;
}

TEST(MultipartReaderTest, PartsHeadersPreambleAndEpilogue) {
  // The line "--XyZ is not a delimiter here" stays content because more than blanks follows the
  // boundary, while "--XyZ" with two trailing spaces does delimit. The line break before a
  // delimiter belongs to the delimiter, so the first content ends in "here" without CR LF.
  // Preamble and epilogue yield no part.
  const std::string body =
      "preamble line\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "Hello\r\n--XyZ is not a delimiter here\r\n"
      "--XyZ  \r\n"
      "Content-Disposition: form-data; name=\"f\"; filename=\"a b.png\"\r\n"
      "Content-Type: image/png\r\n"
      "X-Folded: one\r\n"
      "  two\r\n"
      "\r\n"
      "\x89PNG\r\n"
      "--XyZ--\r\n"
      "epilogue";
  MaybeError err;
  auto parts = readAll(body, "XyZ", &err);
  ASSERT_FALSE(err) << err->text();
  ASSERT_EQ(parts.size(), 2u);
  // The body spells the name in lower case; the reader stores it in canonical form.
  EXPECT_EQ(parts[0].Header.fields()[0].name, "Content-Disposition");
  EXPECT_EQ(parts[0].FormName(), "title");
  EXPECT_EQ(parts[0].FileName(), "");
  EXPECT_EQ(parts[0].Content, "Hello\r\n--XyZ is not a delimiter here");
  EXPECT_EQ(parts[1].FileName(), "a b.png");
  // A folded header is joined with a single space, whatever the indent of its continuation line.
  EXPECT_EQ(parts[1].Header.Get("X-Folded"), "one two");
  EXPECT_EQ(parts[1].Content, "\x89PNG");
}

TEST(MultipartReaderTest, BareLineFeedsAndEmptyContent) {
  // Lines end in LF alone here. The first part's blank line is followed at once by the next
  // delimiter, which must give an empty part and not a skipped one.
  const std::string body =
      "--b\nContent-Disposition: form-data; name=a\n\n--b\nContent-Disposition: form-data; name=c\n\nx\n--b--\n";
  auto parts = readAll(body, "b");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Content, "");
  EXPECT_EQ(parts[1].Content, "x");
}

TEST(MultipartReaderTest, QuotedPrintableIsDecodedAndItsHeaderDropped) {
  // Three uses of "=" are covered: =C3=A9 gives the two UTF-8 bytes of an accented e, "soft=" at a
  // line end is a soft break and joins to "softbreak", and =3D is a literal equals sign. The "="
  // after "sign" stands right before the delimiter and vanishes too.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=q\r\nContent-Transfer-Encoding: Quoted-Printable\r\n\r\n"
      "caf=C3=A9 soft=\r\nbreak =3D sign=\r\n--b--\r\n";
  auto parts = readAll(body, "b");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Content, "caf\xC3\xA9 softbreak = sign");
  EXPECT_FALSE(parts[0].Header.Has("Content-Transfer-Encoding"));

  // Folded onto a continuation line the encoding still counts; otherwise the
  // header would go on to the backend with content we never decoded.
  for (const char* header :
       {"Content-Transfer-Encoding:\r\n quoted-printable", "Content-Transfer-Encoding: \r\n\tquoted-printable",
        "Content-Transfer-Encoding: quoted-printable\r\n   ", "Content-Transfer-Encoding: quoted-printable\r\n\t\r\n ",
        "Content-Transfer-Encoding:\r\n \r\n quoted-printable\r\n \t"}) {
    SCOPED_TRACE(header);
    // The content reads "<script>" after decoding and "=3Cscript=3E" if the folded encoding value
    // was overlooked.
    auto folded = readAll("--b\r\n" + std::string(header) + "\r\n\r\n=3Cscript=3E\r\n--b--\r\n", "b");
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_EQ(folded[0].Content, "<script>");
    EXPECT_FALSE(folded[0].Header.Has("Content-Transfer-Encoding"));
  }
}

// Base64 is undone as quoted-printable is: a backend that decodes it must
// not get content the checks saw only encoded. Whatever is not clean base64
// in lines stops the reader instead of being decoded one way here and
// another there.
TEST(MultipartReaderTest, Base64IsDecodedAndItsHeaderDropped) {
  struct Case {
    std::string header;
    std::string content;
    std::optional<std::string> decoded;  // nullopt: an error
  };
  // Case of the encoding name does not matter, and line breaks, spaces and tabs between base64
  // characters are skipped. In the last row "--" stands on a line of its own: without the boundary
  // it is no delimiter, so it counts as content and is not base64.
  const Case cases[] = {
      {"Content-Transfer-Encoding: base64", "PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", "<script>alert(1)</script>"},
      {"Content-Transfer-Encoding: BASE64", "PHNjcmlw\r\ndD5hbGVy\r\n dCgxKTwv\tc2NyaXB0Pg==\r\n",
       "<script>alert(1)</script>"},
      {"Content-Transfer-Encoding:\r\n Base64", "dW5pb24gc2VsZWN0IDE=", "union select 1"},
      {"Content-Transfer-Encoding: base64", "", ""},
      {"Content-Transfer-Encoding: base64", "PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg", std::nullopt},     // no padding
      {"Content-Transfer-Encoding: base64", "PHNjcmlwdD5h!bGVydCgxKTwvc2NyaXB0Pg==", std::nullopt},  // a stray byte
      {"Content-Transfer-Encoding: base64", "PHNj=cmlw", std::nullopt},                              // padding inside
      {"Content-Transfer-Encoding: base64", "PHNjcmlw\r\n--", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + " / " + c.content);
    // A second, unencoded part follows so that the loop can also check where the reader stands
    // after decoding the first.
    const std::string body = "--b\r\nContent-Disposition: form-data; name=q\r\n" + c.header + "\r\n\r\n" + c.content +
                             "\r\n--b\r\nContent-Disposition: form-data; name=n\r\n\r\nnext\r\n--b--\r\n";
    MultipartReader reader(body, "b");
    Part part;
    bool done = false;
    MaybeError err = reader.NextPart(part, done);
    if (!c.decoded) {
      EXPECT_TRUE(err.has_value());
      continue;
    }
    ASSERT_FALSE(err.has_value()) << err->text();
    EXPECT_EQ(part.Content, *c.decoded);
    EXPECT_FALSE(part.Header.Has("Content-Transfer-Encoding"));
    // The same Part is passed again: the second call must replace the decoded content, not add to
    // it.
    ASSERT_FALSE(reader.NextPart(part, done).has_value());
    EXPECT_EQ(part.Content, "next");
  }
}

TEST(MultipartReaderTest, MalformedBodiesStopWithAnErrorAfterCompleteParts) {
  struct Case {
    const char* name;
    std::string body;
    size_t partsBefore;
  };
  // Parts finished before the fault are still returned. In "no final delimiter" the first part is
  // complete and the second never ends, hence 1. In the last row "--bq" is not the boundary "b",
  // so the second part stays open and again 1 remains.
  const Case cases[] = {
      {"no delimiter at all", "just text", 0},
      {"no final delimiter", "--b\r\nA: 1\r\n\r\nfirst\r\n--b\r\nA: 2\r\n\r\nunterminated", 1},
      {"header without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--\r\n", 0},
      {"headers never end", "--b\r\nA: 1\r\n", 0},
      {"garbage between parts", "--b\r\nA: 1\r\n\r\nx\r\n--b\r\nA: 2\r\n\r\ny\r\n--bq\r\n", 1},
  };
  for (const Case& c : cases) {
    MaybeError err;
    auto parts = readAll(c.body, "b", &err);
    EXPECT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(parts.size(), c.partsBefore) << c.name;
  }
}

TEST(MultipartReaderTest, HeaderFloodIsRefused) {
  std::string body = "--b\r\n";
  // 5000 lines of 8 bytes make 40,000 bytes of headers. The rest of the body is well formed, so
  // the refusal can come from nothing but their amount.
  for (int i = 0; i < 5000; ++i) body += "X-H: v\r\n";
  body += "\r\nx\r\n--b--\r\n";
  MaybeError err;
  EXPECT_TRUE(readAll(body, "b", &err).empty());
  EXPECT_TRUE(err.has_value());
}

TEST(MultipartReaderTest, FileNameForms) {
  struct Case {
    const char* disposition;
    const char* want;
  };
  // FileName returns the name as sent, directories included, so callers must not use it as a path
  // unchecked. Absent, empty and unterminated names all come out as ""; ReadDisposition is the one
  // that tells them apart.
  const Case cases[] = {
      {"form-data; name=f; filename=\"../../photo.JPG\"", "../../photo.JPG"},
      {"form-data; name=f; filename=plain.png", "plain.png"},
      {"form-data; name=f; filename=\"q\\\"uote.png\"", "q\"uote.png"},
      {"form-data; name=f; filename*=UTF-8''%E2%82%AC%20rates.png", "\xE2\x82\xAC rates.png"},
      {"form-data; name=f; filename*0=\"ab\"; filename*1=\"cd.gif\"", "abcd.gif"},
      {"form-data; name=f; filename=\"\"", ""},
      {"form-data; name=f", ""},
      {"form-data; name=f; filename=\"unterminated", ""},
  };
  for (const Case& c : cases) {
    Part p;
    p.Header.Set("Content-Disposition", c.disposition);
    EXPECT_EQ(p.FileName(), c.want) << c.disposition;
  }
}

TEST(DispositionTest, FilesInEverySpelling) {
  struct Case {
    std::vector<const char*> fields;
    bool isFile;
    // False with isFile true means that a file may be present but its name cannot be told for
    // certain. A caller that checks extensions has to look at this flag, since FileName is then
    // "".
    bool readable;
    const char* fileName;
    const char* name;
  };
  // The extended filename* wins over a plain filename, as in "a.png" against "b.php". ISO-8859-1
  // is converted, so %E9 becomes C3 A9; the same byte under us-ascii, a cut-off escape or an
  // unsupported charset makes the name unreadable. Numbered sections must begin at 0, have no gap
  // and no leading zero. If the parameter list itself is broken or repeats a name, Name is lost as
  // well. Two header fields count as an unreadable file, with Name taken from the first.
  const Case cases[] = {
      {{"form-data; name=\"f\""}, false, false, "", "f"},
      {{"form-data; name=filename"}, false, false, "", "filename"},
      {{"form-data; name=\"f\"; filename=\"a.png\""}, true, true, "a.png", "f"},
      {{"form-data ; name = \"f\" ; filename = a.png"}, true, true, "a.png", "f"},
      {{"form-data; name=\"f\"; filename=\"\""}, true, true, "", "f"},
      {{"form-data; name=\"f\"; filename*=ISO-8859-1''caf%E9.png"}, true, true, "caf\xC3\xA9.png", "f"},
      {{"form-data; name=\"f\"; filename*=latin1''shell.php"}, true, true, "shell.php", "f"},
      {{"form-data; name=\"f\"; filename*=us-ascii'en'a%20b.png"}, true, true, "a b.png", "f"},
      {{"form-data; name=\"f\"; filename*=us-ascii''caf%E9.png"}, true, false, "", "f"},
      {{"form-data; name=\"f\"; filename*=UTF-8''%E2%82%AC.png"}, true, true, "\xE2\x82\xAC.png", "f"},
      {{"form-data; name=\"f\"; filename*=UTF-8''%E2%8"}, true, false, "", "f"},
      {{"form-data; name=\"f\"; filename*=Shift_JIS''a.png"}, true, false, "", "f"},
      {{"form-data; name=\"f\"; filename*=a.png"}, true, false, "", "f"},
      {{"form-data; name=\"f\"; filename=\"a.png\"; filename*=UTF-8''b.php"}, true, true, "b.php", "f"},
      {{"form-data; name=\"f\"; filename*0=\"ab\"; filename*1=\"c.php\""}, true, true, "abc.php", "f"},
      {{"form-data; name=\"f\"; filename*0*=iso-8859-1''%E9; filename*1=\".php\""}, true, true, "\xC3\xA9.php", "f"},
      {{"form-data; name=\"f\"; filename*1=\"c.php\""}, true, false, "", "f"},
      {{"form-data; name=\"f\"; filename*0=\"a\"; filename*2=\"c.php\""}, true, false, "", "f"},
      {{"form-data; name=\"f\"; filename*01=\"a.php\""}, true, false, "", "f"},
      {{"form-data; name=\"f\"; filename*0=a; filename*0=b"}, true, false, "", ""},
      {{"form-data; name=\"f\"; filename=\"unterminated"}, true, false, "", ""},
      {{"form-data; name=\"f\"; junk"}, true, false, "", ""},
      {{"form-data; name=\"f\"", "form-data; name=\"g\"; filename=\"x.php\""}, true, false, "", "f"},
      {{"form-data; name=\"f\"; name*=UTF-8''g"}, true, false, "", "f"},
      {{}, false, false, "", ""},
  };
  for (const Case& c : cases) {
    Headers h;
    // Add keeps earlier fields of the same name, which the row with two headers depends on.
    for (const char* f : c.fields) h.Add("Content-Disposition", f);
    const Disposition d = ReadDisposition(h);
    // back() on an empty vector is undefined, so the row without headers needs its own label.
    const std::string trace = c.fields.empty() ? "(none)" : c.fields.back();
    EXPECT_EQ(d.IsFile, c.isFile) << trace;
    EXPECT_EQ(d.FileNameReadable, c.readable) << trace;
    EXPECT_EQ(d.FileName, c.fileName) << trace;
    EXPECT_EQ(d.Name, c.name) << trace;
  }
}

TEST(MediaTypeTest, ParsesAndRefuses) {
  // Type and parameter names are lowered, the quotes around a value are removed, and a trailing
  // semicolon is tolerated.
  auto mt = ParseMediaType("Multipart/Form-Data; Boundary=\"a b\"; charset=utf-8;");
  ASSERT_TRUE(mt.ok());
  EXPECT_EQ(mt->Type, "multipart/form-data");
  EXPECT_EQ(mt->Params["boundary"], "a b");
  EXPECT_EQ(mt->Params["charset"], "utf-8");

  struct Bad {
    const char* in;
    const char* err;
  };
  // The messages are compared word for word, so rewording one in the parser breaks this table.
  const Bad bad[] = {
      {"", "mime: no media type"},
      {"text/", "mime: expected token after slash"},
      {"text/plain x", "mime: unexpected content after media subtype"},
      {"text/plain; charset", "mime: invalid media parameter"},
      {"text/plain; a=1; a=2", "mime: duplicate parameter name"},
  };
  for (const Bad& b : bad) {
    auto r = ParseMediaType(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.error().text(), b.err) << b.in;
  }
}

TEST(MediaTypeTest, ParameterSpansStartAtTheName) {
  struct Case {
    const char* in;
    std::vector<std::string> spans;  // the text of each span, in order
  };
  // A span leaves out blanks before the semicolon, and a semicolon inside quotes does not end it.
  // Scanning stops at the first parameter that does not parse: after "broken" the later filename
  // is not reported.
  const Case cases[] = {
      {"form-data; name=\"a\"; filename=b.png", {"name=\"a\"", "filename=b.png"}},
      {"form-data; name=\"a\" ;filename=b.png", {"name=\"a\"", "filename=b.png"}},
      {"form-data;name=a\t ; \tfilename*=UTF-8''b ;x=\"y;z\"", {"name=a", "filename*=UTF-8''b", "x=\"y;z\""}},
      {"form-data; name=a; broken; filename=b", {"name=a"}},
      {"form-data", {}},
  };
  for (const Case& c : cases) {
    const std::string_view v = c.in;
    std::vector<std::string> got;
    // Begin and End are offsets into the scanned text, End being one past the last character. In
    // the first row name="a" runs from 11 to 19.
    for (const RawMediaParam& p : ScanMediaParams(v)) got.emplace_back(v.substr(p.Begin, p.End - p.Begin));
    EXPECT_EQ(got, c.spans) << c.in;
  }
}

TEST(MultipartReaderTest, RequestsWithoutBoundaryHaveNoReader) {
  Request r;
  r.Header.Set("Content-Type", "multipart/form-data; charset=utf-8");
  auto rd = NewMultipartReader(r);
  ASSERT_FALSE(rd.ok());
  EXPECT_EQ(rd.error().text(), "no multipart boundary param in Content-Type");
  // Set replaces the earlier Content-Type. A boundary on a type that is not multipart gives no
  // reader either.
  r.Header.Set("Content-Type", "text/plain; boundary=x");
  EXPECT_FALSE(NewMultipartReader(r).ok());
  r.Header.Set("Content-Type", "multipart/form-data; boundary=x");
  EXPECT_TRUE(NewMultipartReader(r).ok());
}

TEST(MultipartWriterTest, SortedHeadersRoundTripThroughTheReader) {
  MultipartWriter w;
  EXPECT_EQ(w.Boundary().size(), 60u);
  Headers h;
  h.Add("Content-Type", "image/png");
  // Added after Content-Type but expected before it in the output: the writer sorts the header
  // names.
  h.Add("Content-Disposition", "form-data; name=\"f\"; filename=\"x.png\"");
  ASSERT_FALSE(w.CreatePart(h));
  // A line that starts with two dashes but lacks the boundary must come back as content.
  w.Write("data\r\n--not-it");
  Headers h2;
  h2.Add("Content-Disposition", "form-data; name=\"t\"");
  // Nothing is written before Close, so this part has to survive the round trip with empty
  // content.
  ASSERT_FALSE(w.CreatePart(h2));
  std::string body = w.Close();
  EXPECT_NE(
      body.find("Content-Disposition: form-data; name=\"f\"; filename=\"x.png\"\r\nContent-Type: image/png\r\n\r\n"),
      std::string::npos);
  EXPECT_TRUE(body.ends_with("--" + w.Boundary() + "--\r\n"));

  auto parts = readAll(body, w.Boundary());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Content, "data\r\n--not-it");
  EXPECT_EQ(parts[0].FileName(), "x.png");
  EXPECT_EQ(parts[1].Content, "");

  MultipartWriter other;
  // Each writer picks its own boundary, so a sender cannot prepare content that contains it.
  EXPECT_NE(other.Boundary(), w.Boundary());
}

TEST(MultipartWriterTest, RefusesHeadersThatBreakFraming) {
  MultipartWriter w;
  Headers h;
  // Written out as it is, this value would end the header block early and turn its tail into
  // content.
  h.Add("X-Evil", "a\r\n\r\ninjected");
  EXPECT_TRUE(w.CreatePart(h).has_value());
  Headers h2;
  // A space is not allowed in a header name, and the writer refuses it instead of altering the
  // name.
  h2.Add("Bad Name", "v");
  EXPECT_TRUE(w.CreatePart(h2).has_value());
}

}  // namespace
}  // namespace kova
