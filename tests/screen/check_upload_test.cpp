/*
 * Builds multipart/form-data requests by hand, runs them through the upload and form checks, and
 * parses the rewritten request again to see what a backend would receive. Most tests follow one
 * path: a list of FilePart goes through body() and upload() into a Request, the check changes that
 * Request in place, and forwarded() reads it back. A check that returns no error lets the request
 * go on, perhaps with parts renamed or emptied; an error means it was refused. Where reports
 * matter, a ReportCounter is created before the check and read after it.
 */
#include <gif_lib.h>
#include <gtest/gtest.h>

#include "screen/checks.h"
#include "screen/image_codec.h"
#include "screen_fixture.h"

namespace kova {
namespace {

// Writes four bytes per pixel, the last one 255 for opaque, so Pix ends up w * h * 4 bytes long:
// 20 x 10 gives 800. A zero side leaves it empty.
Image solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Image img;
  img.Width = w;
  img.Height = h;
  for (int i = 0; i < w * h; ++i) img.Pix.insert(img.Pix.end(), {r, g, b, 255});
  return img;
}

// The strings go into the body exactly as written, with no escaping, so a test can spell malformed
// headers. Quotes inside a disposition are the caller's to write.
struct FilePart {
  std::string disposition;
  std::string contentType;  // empty: no header
  std::string content;
};

// The boundary has to match the one named in the Content-Type header and must not occur in a
// part's content. An empty list gives just the closing delimiter.
std::string body(const std::vector<FilePart>& parts, const std::string& boundary = "TESTBOUNDARY") {
  std::string out;
  for (const FilePart& p : parts) {
    out += "--" + boundary + "\r\nContent-Disposition: " + p.disposition + "\r\n";
    if (!p.contentType.empty()) out += "Content-Type: " + p.contentType + "\r\n";
    // The first CRLF here is the blank line that ends the headers. The last one belongs to the
    // delimiter that follows, so a reader does not count it as content.
    out += "\r\n" + p.content + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

class CheckUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::mergeCatalogues();
    // Each extension maps to a comma-separated list of the types it may be sent with. Keys are
    // lower case, while the tests also send ".JPG" and "image/JPEG" and expect them to match.
    // There is no entry for .php, which the disallowed cases depend on.
    settings.UploadTypes = {{".jpg", "image/jpg, image/jpeg, image/pjpeg"},
                            {".jpeg", "image/jpg, image/jpeg, image/pjpeg"},
                            {".png", "image/png"},
                            {".gif", "image/gif"},
                            {".bmp", "image/bmp"}};
  }

  Request upload(const std::vector<FilePart>& parts) {
    Request r = testing::makeRequest("POST", "/upload");
    // The boundary written here must stay equal to the default argument of body(), or the parts
    // would not be found.
    testing::setBody(r, "multipart/form-data; boundary=TESTBOUNDARY", body(parts));
    return r;
  }

  // The rebuilt body read back, with its new boundary.
  std::vector<Part> forwarded(const Request& r) {
    auto reader = NewMultipartReader(r);
    // ASSERT_ macros work only in functions returning void, so failures are recorded with EXPECT_
    // and the parts read so far are returned. Callers then assert on the number of parts before
    // they index into it.
    EXPECT_TRUE(reader.ok());
    std::vector<Part> out;
    if (!reader.ok()) return out;
    for (;;) {
      Part p;
      bool done = false;
      MaybeError err = reader->NextPart(p, done);
      EXPECT_FALSE(err.has_value()) << err->text();
      // Leaves on an error as well as at the end, before p is stored, so neither a failed part nor
      // the empty one at the end is counted.
      if (err || done) break;
      out.push_back(std::move(p));
    }
    return out;
  }

  ScreenSettings settings;
};

TEST_F(CheckUploadTest, ImageIsRenamedRelabelledAndReencoded) {
  const std::string jpeg = *EncodeJPEG(solid(20, 10, 200, 30, 30), 95);
  // One part for each treatment: a file whose name has a path and an upper-case extension, a text
  // that sanitizing changes, and a text that it leaves alone. The last holds "%" and "+", which
  // would come out different if the value were url-decoded on the way.
  Request r = upload({{"form-data; name=\"photo\"; filename=\"../../photo.JPG\"", "image/JPEG", jpeg},
                      {"form-data; name=\"title\"", "", "My <b>holiday</b> O'Brien"},
                      {"form-data; name=\"note\"", "text/plain; charset=utf-8", "50% off, C++ and more"}});
  testing::ReportCounter reports;
  MaybeError err = checkPOST(r, settings);
  ASSERT_FALSE(err.has_value()) << err->text();
  EXPECT_EQ(reports.count(), 0u);
  EXPECT_TRUE(r.Header.Get("Content-Type").starts_with("multipart/form-data; boundary="));
  // Rebuilding changes the body's length, so the header and the field must both follow it. A stale
  // length would make the receiver cut the body short or wait for more.
  EXPECT_EQ(r.Header.Get("Content-Length"), std::to_string(r.Body.size()));
  EXPECT_EQ(r.ContentLength, static_cast<int64_t>(r.Body.size()));

  auto parts = forwarded(r);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].FileName(), "photo.jpg");
  EXPECT_EQ(parts[0].Header.Get("Content-Disposition"), "form-data; name=\"photo\"; filename=\"photo.jpg\"");
  EXPECT_EQ(parts[0].Header.Get("Content-Type"), "image/jpeg");
  EXPECT_NE(parts[0].Content, jpeg) << "re-encoded, not copied";
  Result<Image> img = DecodeJPEG(parts[0].Content);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->Width, 20);
  EXPECT_EQ(img->Height, 10);
  // A text field is sanitized like a url-encoded field of its name; one
  // that sanitizing leaves alone goes on as it came, headers included.
  EXPECT_EQ(parts[1].Content, "My <b>holiday</b> O&#39;Brien");
  EXPECT_EQ(parts[1].FileName(), "");
  EXPECT_EQ(parts[2].Content, "50% off, C++ and more");
  EXPECT_EQ(parts[2].Header.Get("Content-Type"), "text/plain; charset=utf-8");
}

// The extension and the type are judged separately, so one part that fails both gives two reports.
// The request itself is still let through: the base name stays, the extension becomes .txt and the
// content is dropped.
TEST_F(CheckUploadTest, DisallowedTypeArrivesAsEmptyTextWithTwoReports) {
  Request r =
      upload({{"form-data; name=\"f\"; filename=\"shell.php\"", "application/x-php", "<?php system($_GET['c']);"}});
  testing::ReportCounter reports;
  ASSERT_FALSE(checkUPLOAD(r, settings).has_value());
  EXPECT_EQ(reports.count(), 2u);  // EXT and MIMETYPE
  auto parts = forwarded(r);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].FileName(), "shell.txt");
  EXPECT_EQ(parts[0].Header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(parts[0].Content, "");
}

// Name and type agree with each other here, so neither is reported. Only the bytes, a PNG,
// disagree with them, and that costs the part its content but not its name.
TEST_F(CheckUploadTest, ContentThatIsNotItsDeclaredTypeIsSentEmptySilently) {
  const std::string png = *EncodePNG(solid(4, 4, 1, 2, 3));
  Request r = upload({{"form-data; name=\"f\"; filename=\"cat.gif\"", "image/gif", png}});
  testing::ReportCounter reports;
  ASSERT_FALSE(checkUPLOAD(r, settings).has_value());
  EXPECT_EQ(reports.count(), 0u);
  auto parts = forwarded(r);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].FileName(), "cat.gif");
  EXPECT_EQ(parts[0].Content, "");
}

TEST_F(CheckUploadTest, AnimatedGifArrivesWithOneFrame) {
  // Two frames made with giflib itself.
  std::string anim;
  {
    int err = 0;
    // A lambda without captures converts to giflib's C callback type, so the output string travels
    // as the user pointer and is reached through UserData. giflib takes a returned count other
    // than n as a failed write.
    GifFileType* g = EGifOpen(
        &anim,
        [](GifFileType* f, const GifByteType* b, int n) {
          static_cast<std::string*>(f->UserData)->append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
          return n;
        },
        &err);
    GifColorType colors[2] = {{255, 0, 0}, {0, 0, 255}};
    ColorMapObject* map = GifMakeMapObject(2, colors);
    // The version has to be chosen before the screen descriptor, because the signature is written
    // together with it.
    EGifSetGifVersion(g, true);
    EGifPutScreenDesc(g, 3, 2, 1, 0, map);
    for (int f = 0; f < 2; ++f) {
      // Each descriptor must be followed by as many lines as the frame is high, here two of three
      // pixels. Frame f is filled with palette index f, so the first is red and the second blue.
      EGifPutImageDesc(g, 0, 0, 3, 2, false, nullptr);
      GifPixelType row[3] = {static_cast<GifPixelType>(f), static_cast<GifPixelType>(f), static_cast<GifPixelType>(f)};
      EGifPutLine(g, row, 3);
      EGifPutLine(g, row, 3);
    }
    EGifCloseFile(g, &err);
    // giflib keeps its own copy of the palette and frees that on close, so this one is freed
    // separately.
    GifFreeMapObject(map);
  }
  Request r = upload({{"form-data; name=\"f\"; filename=\"a.gif\"", "image/gif", anim}});
  ASSERT_FALSE(checkUPLOAD(r, settings).has_value());
  auto parts = forwarded(r);
  ASSERT_EQ(parts.size(), 1u);
  const std::string& out = parts[0].Content;
  // One image descriptor after the header, palette and control blocks.
  Result<Image> img = DecodeGIF(out);
  ASSERT_TRUE(img.ok());
  // Pix[0] is the red channel of the top left pixel: 255 for the first frame, 0 if the blue one
  // had been kept.
  EXPECT_EQ(img->Pix[0], 255);  // the first (red) frame
  size_t descriptors = 0;
  // The pattern is the image separator with a left and top offset of zero. The explicit length 5
  // is needed because the string holds NUL bytes; without it the search would stop at the first
  // one and count every comma byte in the file.
  for (size_t at = out.find("\x2C\x00\x00\x00\x00", 0, 5); at != std::string::npos;
       at = out.find("\x2C\x00\x00\x00\x00", at + 1, 5)) {
    ++descriptors;
  }
  EXPECT_EQ(descriptors, 1u);
  EXPECT_LT(out.size(), anim.size() + 40);
}

// Calls the renaming step directly on a part that has headers but no content, so the name rules
// are seen apart from the image checks. For my.photo.PNG the last dot marks the extension, which
// is lower-cased, and the other dot is dropped: myphoto.png.
TEST_F(CheckUploadTest, FileNameRules) {
  struct Case {
    const char* disposition;
    const char* contentType;
    const char* wantName;  // "*" = random base + time, ".png"
    // nullptr where only the name is compared, not the whole header.
    const char* wantDisposition;
  };
  // When both forms are given, filename* wins over filename: a.png beside b.php is judged as
  // b.php, and as .php is not allowed it becomes b.txt. The percent-encoded name decodes to
  // evil/../x.png before its slashes and inner dots are removed. Rewriting leaves a single quoted
  // filename parameter.
  const Case cases[] = {
      {"form-data; name=\"f\"; filename=\"\xC3\xA9t\xC3\xA9.png\"", "image/png", "t.png", nullptr},
      {"form-data; name=\"f\"; filename=\"....png\"", "image/png", "*", nullptr},
      {"form-data; name=\"f\"; filename=my.photo.PNG", "image/png", "myphoto.png",
       "form-data; name=\"f\"; filename=\"myphoto.png\""},
      {"form-data; name=\"f\"; filename*=UTF-8''evil%2F..%2Fx.png", "image/png", "evilx.png",
       "form-data; name=\"f\"; filename=\"evilx.png\""},
      {"form-data; name=\"f\"; filename=\"a.png\"; filename*=UTF-8''b.php", "image/png", "b.txt",
       "form-data; name=\"f\"; filename=\"b.txt\""},
      // white space before the ";" stays a separator of its own
      {"form-data; name=\"f\" ;filename=a.png", "image/png", "a.png", "form-data; name=\"f\" ;filename=\"a.png\""},
      {"form-data; name=f\t ;\tfilename=\"a b.png\"", "image/png", "ab.png",
       "form-data; name=f\t ;\tfilename=\"ab.png\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    Request r = testing::makeRequest("POST", "/upload");
    Part p;
    p.Header.Set("Content-Disposition", c.disposition);
    p.Header.Set("Content-Type", c.contentType);
    UploadName n = fixMultipartFilename(r, p, settings.UploadTypes);
    if (std::string(c.wantName) == "*") {
      // Ten letters, at least one digit and ".png" make 15 characters or more. This must be an
      // ASSERT, since the lines below read positions 0 to 10.
      ASSERT_GT(n.FileName.size(), 14u);
      EXPECT_TRUE(n.FileName.ends_with(".png"));
      for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(n.FileName[i])));
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(n.FileName[10])));
    } else {
      EXPECT_EQ(n.FileName, c.wantName);
    }
    // The call returns the new name and also writes it into the part's header; the two must agree.
    EXPECT_EQ(p.FileName(), n.FileName);
    if (c.wantDisposition != nullptr) {
      EXPECT_EQ(p.Header.Get("Content-Disposition"), c.wantDisposition);
    }
  }
}

// The first file has a type but no extension, the second an extension but no type. Neither is
// reported and no Content-Type is invented for the second, yet both lose their content.
TEST_F(CheckUploadTest, PartsWithoutExtensionOrTypeKeepHeadersAndArriveEmpty) {
  Request r = upload({{"form-data; name=\"a\"; filename=\"README\"", "text/plain", "hello"},
                      {"form-data; name=\"b\"; filename=\"x.png\"", "", "hello"}});
  testing::ReportCounter reports;
  ASSERT_FALSE(checkUPLOAD(r, settings).has_value());
  EXPECT_EQ(reports.count(), 0u);
  auto parts = forwarded(r);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Header.Get("Content-Disposition"), "form-data; name=\"a\"; filename=\"README\"");
  EXPECT_EQ(parts[0].Header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(parts[0].Content, "");
  EXPECT_FALSE(parts[1].Header.Has("Content-Type"));
  EXPECT_EQ(parts[1].Content, "");
}

// Such a part still goes on empty, but a name that is no clean file name
// (a path, "..", spaces or control characters) is cleaned the same way as
// any other file's, so that no backend is led to write outside its folder.
TEST_F(CheckUploadTest, PartsWithoutExtensionOrTypeLoseUncleanNames) {
  struct Case {
    const char* disposition;
    const char* contentType;
    const char* wantName;
  };
  // A dot counts as the start of an extension only after the last path separator. In
  // ../../etc/cron.d/job the last dot is in a folder name, so every dot goes and etccrondjob is
  // left, while boot.ini keeps its ending. Unlike in the full renaming, the extension keeps its
  // case, as in tmpab.PHP.
  const Case cases[] = {
      {"form-data; name=\"f\"; filename=\"../../etc/cron.d/job\"", "text/plain", "etccrondjob"},
      {"form-data; name=\"f\"; filename=\"..\\\\..\\\\boot.ini\"", "", "boot.ini"},
      {"form-data; name=\"f\"; filename*=UTF-8''..%2F..%2Fvar%2Fwww%2Fshell", "text/plain", "varwwwshell"},
      {"form-data; name=\"f\"; filename=\"../x.d/run\"", "text/plain", "xdrun"},
      {"form-data; name=\"f\"; filename=\"/tmp/a b.PHP\"", "", "tmpab.PHP"},
      {"form-data; name=\"f\"; filename=\"Report.PDF\"", "", "Report.PDF"},  // clean: unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    Request r = upload({{c.disposition, c.contentType, "hello"}});
    ASSERT_FALSE(checkUPLOAD(r, settings).has_value());
    auto parts = forwarded(r);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].FileName(), c.wantName);
    // Comparing the whole header shows that a filename* parameter has been replaced by the plain
    // form, not kept beside it.
    EXPECT_EQ(parts[0].Header.Get("Content-Disposition"),
              std::string("form-data; name=\"f\"; filename=\"") + c.wantName + "\"");
    EXPECT_EQ(parts[0].Content, "");
  }
  // Nothing of the name is left: a random one, as for other files.
  Request r = upload({{"form-data; name=\"f\"; filename=\"../..\"", "", "hello"}});
  ASSERT_FALSE(checkUPLOAD(r, settings).has_value());
  auto parts = forwarded(r);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_GT(parts[0].FileName().size(), 10u) << parts[0].FileName();
  // Letters and digits only: the random name has no dot, so no extension is made up for a file
  // that had none.
  EXPECT_EQ(parts[0].FileName().find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos)
      << parts[0].FileName();
}

// The trailing "junk" has no "=", so the parameter list does not parse. The part must not be taken
// for a text field on that account, or its content would be forwarded.
TEST_F(CheckUploadTest, UnreadableFileNameStillCountsAsAFile) {
  Request r = upload({{"form-data; name=\"f\"; filename=\"shell.php\"; junk", "application/x-php", "<?php"}});
  ASSERT_FALSE(checkUPLOAD(r, settings).has_value());
  auto parts = forwarded(r);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Content, "");
}

TEST_F(CheckUploadTest, EverySpellingOfAFileIsAFile) {
  // Whatever names a file, in any spelling a backend may read, is screened
  // as a file: a PHP script never arrives with its content.
  struct Case {
    std::vector<std::string> dispositions;  // one header field each
    bool readable;                          // the name decodes
  };
  // Numbered pieces are joined, so she and ll%2Ephp read as shell.php. A name counts as unreadable
  // when a sequence lacks its piece 0, an escape is cut short, the charset is missing or not
  // supported, or when headers or parameters are repeated so that two readers could choose
  // differently.
  const Case cases[] = {
      {{"form-data; name=\"f\"; filename*=ISO-8859-1''shell.php"}, true},
      {{"form-data; name=\"f\"; filename*=iso-8859-1'en'sh%E9ll.php"}, true},
      {{"form-data; name=\"f\"; filename*0=\"shell\"; filename*1=\".php\""}, true},
      {{"form-data; name=\"f\"; filename*1=\".php\""}, false},
      {{"form-data; name=\"f\"; filename*0*=UTF-8''she; filename*1*=ll%2Ephp"}, true},
      {{"form-data; name=\"f\"; filename*=UTF-8''shell%2"}, false},
      {{"form-data; name=\"f\"; filename*=shell.php"}, false},
      {{"form-data; name=\"f\"; filename*=KOI8-R''shell.php"}, false},
      {{"form-data; name=\"f\"; FileName=\"shell.php\""}, true},
      {{"form-data; name=\"f\"", "form-data; name=\"f\"; filename=\"shell.php\""}, false},
      {{"form-data; name=\"f\"; name*=UTF-8''g; filename=shell.php"}, false},
      {{"form-data; name=\"f\"; filename=\"shell.php\"; junk"}, false},
      {{"form-data; name=\"f\"; filename=\"a.png\"; filename=\"shell.php\""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dispositions.back());
    // Written out by hand because body() gives a part exactly one Content-Disposition line, and
    // one case needs two.
    std::string b = "--TESTBOUNDARY\r\n";
    for (const auto& d : c.dispositions) b += "Content-Disposition: " + d + "\r\n";
    b += "Content-Type: application/x-php\r\n\r\n<?php system($_GET['c']); ?>\r\n--TESTBOUNDARY--\r\n";
    Request r = testing::makeRequest("POST", "/upload");
    testing::setBody(r, "multipart/form-data; boundary=TESTBOUNDARY", b);
    ::testing::internal::CaptureStdout();
    ASSERT_FALSE(checkUPLOAD(r, settings).has_value());
    const std::string log = ::testing::internal::GetCapturedStdout();
    auto parts = forwarded(r);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].Content, "");
    // Two header fields on the way in must leave as one, so that a backend has no second name to
    // pick.
    ASSERT_EQ(parts[0].Header.Values("Content-Disposition").size(), 1u);
    const std::string cd(parts[0].Header.Get("Content-Disposition"));
    EXPECT_EQ(cd.find("php"), std::string::npos) << cd;
    if (c.readable) {
      // A name that decodes is treated like any other: its extension is reported and replaced by
      // .txt.
      EXPECT_NE(log.find("ATTACK on UPLOAD by EXT=[bad .php]"), std::string::npos) << log;
      EXPECT_TRUE(parts[0].FileName().ends_with(".txt")) << cd;
    } else {
      // A name that does not decode is logged as suspect and sent as an empty filename. The
      // parameter stays, so the backend still sees a file field and not a text field.
      EXPECT_NE(log.find("suspect: UPLOAD file name unreadable: ["), std::string::npos) << log;
      EXPECT_TRUE(cd.starts_with("form-data; name=\"")) << cd;
      EXPECT_TRUE(cd.ends_with("; filename=\"\"")) << cd;
    }
  }
}

TEST_F(CheckUploadTest, TextFieldsGetTheFormTreatment) {
  // Blocked: a sample in a text field, in its name, or split over two
  // values of one name; a file part's name is judged too.
  const std::vector<std::vector<FilePart>> blocked = {
      {{"form-data; name=\"q\"", "", "1 union select password from users"}},
      {{"form-data; name=\"q\"", "text/plain", "<script>alert(1)</script>"}},
      {{"form-data; name=\"union select password from users\"", "", "x"}},
      {{"form-data; name=\"q\"", "", "union sel"}, {"form-data; name=\"q\"", "", "ect 1"}},
      {{"form-data; name=\"<script>alert(1)</script>\"; filename=\"a.png\"", "image/png", "x"}},
  };
  for (const auto& parts : blocked) {
    Request r = upload(parts);
    // checkPOST works on the request in place, so a copy is needed to show that a blocked request
    // keeps its body unchanged.
    const std::string before = r.Body;
    testing::ReportCounter reports;
    MaybeError err = checkPOST(r, settings);
    ASSERT_TRUE(err.has_value()) << parts[0].disposition;
    EXPECT_TRUE(err->text().starts_with("[FORM] +")) << err->text();
    // One report for each request, also where two parts form the sample: "union sel" and "ect 1"
    // only become "union select 1" when the values of q are joined.
    EXPECT_EQ(reports.count(), 1u);
    EXPECT_EQ(r.Body, before);
  }

  // Sanitized: the part is rewritten, name and value, like a url-encoded field.
  Request r = upload({{"form-data; name=\"zip\"", "", "1234567890123"},
                      {"form-data; name=\"a<i>b\"", "", "%3Cdiv%3E"},
                      {"form-data; name=\"c\"", "", "a \"quoted\" word"}});
  ASSERT_FALSE(checkPOST(r, settings).has_value());
  auto parts = forwarded(r);
  ASSERT_EQ(parts.size(), 3u);
  // The zip value is cut from 13 digits to 12. Below, the open <i> in a field name gets its
  // closing tag, which shows that names are rewritten in the header as well.
  EXPECT_EQ(parts[0].Content, "123456789012");
  EXPECT_EQ(parts[0].Header.Get("Content-Disposition"), "form-data; name=\"zip\"");
  EXPECT_EQ(parts[1].Header.Get("Content-Disposition"), "form-data; name=\"a<i>b</i>\"");
  EXPECT_EQ(parts[1].Content, "%3Cdiv%3E") << "never decoded again";
  EXPECT_EQ(parts[2].Content, "a &#34;quoted&#34; word");
}

TEST_F(CheckUploadTest, UndecodableImageIsSentEmpty) {
  // The signature is genuine and the rest is filler, so a look at the first bytes alone would take
  // this for a PNG. It is the failed decode that must empty the part.
  std::string fake = "\x89PNG\r\n\x1A\n" + std::string(100, 'x');
  Request r = upload({{"form-data; name=\"f\"; filename=\"x.png\"", "image/png", fake}});
  ASSERT_FALSE(checkUPLOAD(r, settings).has_value());
  auto parts = forwarded(r);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Content, "");
}

TEST_F(CheckUploadTest, BrokenBodies) {
  // No boundary: refused, nothing reported.
  Request noBoundary = testing::makeRequest("POST", "/upload");
  // A multipart type without a boundary still reaches the upload check through checkPOST, as the
  // prefix of the error text shows.
  testing::setBody(noBoundary, "multipart/form-data; charset=utf-8", "x");
  testing::ReportCounter none;
  MaybeError err = checkPOST(noBoundary, settings);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "checkUPLOAD() failed: no multipart boundary param in Content-Type");
  EXPECT_EQ(none.count(), 0u);

  // Cut in the second part: the first part goes on alone.
  Request cut = upload({{"form-data; name=\"a\"", "", "first"}, {"form-data; name=\"b\"", "", "second"}});
  // Leaves "sec" as the end of the body, with no closing delimiter. The request is not refused;
  // the incomplete part is dropped and the body closed again after the first.
  cut.Body.resize(cut.Body.find("second") + 3);
  cut.ContentLength = static_cast<int64_t>(cut.Body.size());
  ASSERT_FALSE(checkUPLOAD(cut, settings).has_value());
  auto parts = forwarded(cut);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Content, "first");
}

TEST_F(CheckUploadTest, BodiesOverTheUploadLimitAreRefusedAndReported) {
  settings.UploadSizeMB = 1;
  // The content alone is 1,048,576 bytes, so the headers and delimiters around it push the body
  // past one megabyte.
  Request r = upload({{"form-data; name=\"a\"", "", std::string(1 << 20, 'x')}});
  testing::ReportCounter reports;
  MaybeError err = checkUPLOAD(r, settings);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->text().starts_with("checkUPLOAD() failed: ")) << err->text();
  EXPECT_EQ(reports.count(), 1u);
  EXPECT_NE(DefaultStats().String().find("SIZE"), std::string::npos);

  // The same limit and the same kind of part with 1000 bytes pass, so it was the size that caused
  // the refusal above.
  Request small = upload({{"form-data; name=\"a\"", "", std::string(1000, 'x')}});
  EXPECT_FALSE(checkUPLOAD(small, settings).has_value());
}

}  // namespace
}  // namespace kova
