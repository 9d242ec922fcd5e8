// Decode budgets: images are admitted by their header before any pixel is
// decoded, bombs are refused, one request's images share one pixel budget
// and decodes in flight share the process's decode memory.
#include "screen/decode_budget.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>

#include "screen/checks.h"
#include "screen/image_codec.h"
#include "screen_fixture.h"

namespace kova {
namespace {

// Writes the low byte first, as GIF stores its sizes: 7000 is 0x1B58 and goes out as 58 1B. Values
// must lie in 0 to 65535, since higher bits are cut off.
void put16le(std::string& s, int v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

// A GIF whose logical screen is w x h holding one 1x1 frame: 35 bytes that
// would cost a w x h canvas to decode.
std::string gifScreenBomb(int w, int h) {
  std::string g = "GIF89a";
  put16le(g, w);
  put16le(g, h);
  // The length is passed because the bytes contain zeros; without it the string would end at the
  // first one.
  g += std::string("\x80\x00\x00", 3);              // global table of 2 colours
  g += std::string("\x00\x00\x00\xff\xff\xff", 6);  // black, white
  g += ',';
  put16le(g, 0), put16le(g, 0), put16le(g, 1), put16le(g, 1);
  g += '\x00';
  g += std::string("\x02\x02\x44\x01\x00", 5);  // LZW: one pixel of colour 0
  g += ';';
  return g;
}

// The length field counts the data alone, while the CRC covers type and data together, so both are
// joined before crc32 runs. IEND has no data and gets length 0, but still carries a CRC over its
// type.
void putChunk(std::string& png, const std::string& type, const std::string& data) {
  auto be32 = [&](uint32_t v) {
    // PNG integers are big-endian, so the loop starts at the top byte.
    for (int i = 3; i >= 0; --i) png.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  be32(static_cast<uint32_t>(data.size()));
  const std::string td = type + data;
  png += td;
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()))));
}

// A valid one-bit grey PNG of w x h, all black: a few KB of file for a
// canvas of w x h RGBA pixels.
std::string pngBomb(int w, int h) {
  // Each row is one filter byte plus the pixels packed eight to a byte and rounded up. For w =
  // 7000 that is 1 + 875 = 876 bytes, so 7000 rows make 6,132,000 bytes before compression.
  // Filling them with zeros gives filter type 0 and black pixels.
  const size_t row = 1 + (static_cast<size_t>(w) + 7) / 8;
  std::string raw(row * static_cast<size_t>(h), '\0');
  // compressBound gives the worst-case size for the buffer. compress2 then overwrites size with
  // the length it really wrote, and the resize below drops the unused tail, which would otherwise
  // end up in the IDAT chunk.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  z.resize(size);
  std::string ihdr;
  for (uint32_t v : {static_cast<uint32_t>(w), static_cast<uint32_t>(h)}) {
    for (int i = 3; i >= 0; --i) ihdr.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, grey, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  putChunk(png, "IHDR", ihdr);
  putChunk(png, "IDAT", z);
  putChunk(png, "IEND", "");
  return png;
}

// Pixels that do not compress, so no ratio rule is near.
Image noise(int w, int h) {
  Image img;
  img.Width = w, img.Height = h;
  img.Pix.resize(static_cast<size_t>(w * h) * 4);
  // The fixed seed gives the same pixels on each run, and the unsigned arithmetic wraps by
  // definition. The top byte is used because the low bits of such a generator repeat after short
  // periods. Every fourth byte is alpha and stays 255.
  uint32_t x = 12345;
  for (size_t i = 0; i < img.Pix.size(); ++i) {
    x = x * 1103515245 + 12345;
    img.Pix[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(x >> 24);
  }
  return img;
}

TEST(DecodeBudgetTest, HeaderProbeCountsTheCanvasTheDecoderWouldAllocate) {
  const std::string gif = gifScreenBomb(7000, 7000);
  EXPECT_LT(gif.size(), 40u);
  // The fixture is a well-formed image: decoded at a small size it works.
  Result<Image> small = DecodeGIF(gifScreenBomb(3, 2));
  ASSERT_TRUE(small.ok()) << small.error().text();
  EXPECT_EQ(small->Width, 3);
  EXPECT_EQ(small->Height, 2);

  // Width and height differ in the JPEG and BMP rows, so a probe that swapped them would fail
  // there. The odd sizes also show that the true size is reported, not one rounded up to a coding
  // block.
  struct Case {
    std::string name, data;
    int64_t w, h;
  } cases[] = {
      {"gif screen", gif, 7000, 7000},
      {"png", pngBomb(7000, 7000), 7000, 7000},
      {"jpeg", *EncodeJPEG(noise(33, 17), 80), 33, 17},
      {"bmp", *EncodeBMP(noise(5, 9)), 5, 9},
  };
  for (const Case& c : cases) {
    Result<ImageHeader> h = ProbeImage(c.data);
    ASSERT_TRUE(h.ok()) << c.name << ": " << h.error().text();
    EXPECT_EQ(h->Width, c.w) << c.name;
    EXPECT_EQ(h->Height, c.h) << c.name;
  }
  // A header cut short must be an error: the GIF ends inside its width field and the PNG ends
  // right after its signature.
  EXPECT_FALSE(ProbeImage("GIF89a\x01").ok());
  EXPECT_FALSE(ProbeImage("\x89PNG\r\n\x1a\n").ok());
}

TEST(DecodeBudgetTest, AdmitsByHeaderAlone) {
  MemoryBudget memory(size_t{1} << 40);  // accounting only: nothing is allocated here
  // Pixels per file byte separate the rows. The phone photos have about 16 and 12, the flat JPEG
  // 64, the PNG bomb about 1,000 and the GIF bomb 1.4 million. The small image has 10,000 and
  // still passes, so the ratio is not applied at one megapixel. The 100-megapixel row has only 20
  // and is refused for its size.
  struct Case {
    const char* name;
    int64_t w, h;
    size_t fileBytes;
    const char* refusal;  // nullptr: admitted
  } cases[] = {
      {"48 MP phone photo", 8000, 6000, 3'000'000, nullptr},
      {"48.8 MP phone photo", 8064, 6048, 4'000'000, nullptr},
      {"flat 48 MP JPEG", 8000, 6000, 750'000, nullptr},
      {"small image, any ratio", 1000, 1000, 100, nullptr},
      {"GIF screen bomb", 7000, 7000, 35, "decompression bomb"},
      {"PNG bomb", 7000, 7000, 48'000, "decompression bomb"},
      {"over one image's cap", 10000, 10000, 5'000'000, "exceeds 50 megapixels"},
      {"zero width", 0, 100, 100, "invalid size"},
  };
  for (const Case& c : cases) {
    // A new budget for each row keeps the pixels of one case from counting against the next.
    DecodeBudget budget(DecodeLimits{}, memory);
    Result<MemoryLease> lease = budget.Admit({"png", c.w, c.h}, c.fileBytes, "image/jpeg");
    if (c.refusal == nullptr) {
      // gtest evaluates the text after << only when the expectation fails, so error() is not
      // called on an admitted lease.
      EXPECT_TRUE(lease.ok()) << c.name << ": " << lease.error().text();
    } else {
      ASSERT_FALSE(lease.ok()) << c.name;
      EXPECT_NE(lease.error().text().find(c.refusal), std::string::npos) << c.name << ": " << lease.error().text();
    }
  }
  // The leases ended with their loop passes, so anything still counted here would come from a
  // refusal that kept its charge.
  EXPECT_EQ(memory.inUse(), 0u);
}

TEST(DecodeBudgetTest, BombsComeBackEmptyWithASuspectLineAndNoDecodeMemory) {
  const std::string bombs[] = {gifScreenBomb(7000, 7000), pngBomb(7000, 7000)};
  const char* types[] = {"image/gif", "image/png"};
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(resizeImage(types[i], bombs[i]), "");
    // Ends the capture before the next pass starts one, as gtest allows a single stdout capture at
    // a time.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("Resize [") + types[i] + "]: image: 7000x7000"), std::string::npos) << out;
    EXPECT_NE(out.find("decompression bomb"), std::string::npos) << out;
    EXPECT_EQ(DecodeMemory().inUse(), 0u);
  }
}

TEST(DecodeBudgetTest, OneRequestsImagesShareOnePixelBudget) {
  DecodeLimits limits;
  // Room for two 60x60 images and 10 pixels more: 7,210 in all. After two images the third needs
  // 3,600 and is refused, while the 3x3 image needs 9 and still fits, so a refusal must not use up
  // the remainder.
  limits.RequestPixels = 2 * 60 * 60 + 10;
  MemoryBudget memory(size_t{64} << 20);
  DecodeBudget budget(limits, memory);
  const std::string png = *EncodePNG(noise(60, 60));
  EXPECT_NE(resizeImage("image/png", png, budget), "");
  EXPECT_NE(resizeImage("image/png", png, budget), "");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(resizeImage("image/png", png, budget), "");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("over the request's decode budget"), std::string::npos) << out;
  // Only small images still fit in what is left.
  EXPECT_NE(resizeImage("image/png", *EncodePNG(noise(3, 3)), budget), "");
  EXPECT_EQ(memory.inUse(), 0u);  // each lease ended with its image
}

TEST(DecodeBudgetTest, DecodeWaitsForProcessMemoryAndGivesUpInTime) {
  DecodeLimits limits;
  limits.MemoryWait = std::chrono::milliseconds(50);
  const std::string gif = *EncodeGIF(noise(20, 20));
  const size_t cost = DecodeCost({"gif", 20, 20}, "image/gif");
  // One and a half times the cost of a decode: one fits, a second has to wait until the first is
  // released.
  MemoryBudget memory(cost + cost / 2);

  MemoryLease other = memory.TryAcquire(cost);  // another request's decode in flight
  ASSERT_TRUE(other);
  ::testing::internal::CaptureStdout();
  DecodeBudget first(limits, memory);
  // The other lease is held throughout the 50 ms wait, so this decode has to give up and return an
  // empty image.
  EXPECT_EQ(resizeImage("image/gif", gif, first), "");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("decode memory"), std::string::npos) << out;

  // Freed while the next one waits: it goes on.
  limits.MemoryWait = std::chrono::seconds(10);
  DecodeBudget second(limits, memory);
  // Releases the memory after 30 ms, well within the ten-second wait. The lambda uses the lease by
  // reference, so the thread must be joined before the lease goes out of scope.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    other.Release();
  });
  // This is an EXPECT because an ASSERT would return before the join, and destroying a thread that
  // can still be joined ends the program.
  EXPECT_NE(resizeImage("image/gif", gif, second), "");
  release.join();
  EXPECT_EQ(memory.inUse(), 0u);
}

class UploadBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::mergeCatalogues();
    settings.UploadTypes = {{".png", "image/png"}, {".gif", "image/gif"}};
  }
  ScreenSettings settings;
};

TEST_F(UploadBudgetTest, ManyBombsInOneBodyAreSentEmptyNextToAGoodImage) {
  const std::string good = *EncodePNG(noise(40, 30));
  const std::string gifBomb = gifScreenBomb(7000, 7000);
  const std::string pngB = pngBomb(7000, 7000);
  std::string body;
  // Appends one file part to body. The content is added as a std::string, so the zero bytes inside
  // the bombs are kept.
  auto part = [&](const std::string& name, const std::string& type, const std::string& content) {
    body += "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name + "\"\r\nContent-Type: " + type +
            "\r\n\r\n" + content + "\r\n";
  };
  // The order fixes the indices checked later: GIF bombs are parts 0 to 4, the good image is part
  // 5 and PNG bombs are parts 6 to 10.
  for (int i = 0; i < 5; ++i) part("g" + std::to_string(i) + ".gif", "image/gif", gifBomb);
  part("ok.png", "image/png", good);
  for (int i = 0; i < 5; ++i) part("p" + std::to_string(i) + ".png", "image/png", pngB);
  body += "--B--\r\n";
  Request r = testing::makeRequest("POST", "/upload");
  testing::setBody(r, "multipart/form-data; boundary=B", body);

  ::testing::internal::CaptureStdout();
  // The request as a whole passes: a bomb costs its own part the content and does not refuse the
  // upload.
  ASSERT_FALSE(checkPOST(r, settings).has_value());
  const std::string out = ::testing::internal::GetCapturedStdout();

  // Reads the body again from the request after checkPOST, so the parts seen here are the ones
  // that would be forwarded.
  auto reader = NewMultipartReader(r);
  ASSERT_TRUE(reader.ok());
  std::vector<Part> parts;
  for (;;) {
    Part p;
    bool done = false;
    ASSERT_FALSE(reader->NextPart(p, done).has_value());
    if (done) break;
    parts.push_back(std::move(p));
  }
  // Emptied parts stay in the body with their headers, so the count is still 5 + 1 + 5.
  ASSERT_EQ(parts.size(), 11u);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == 5) {
      Result<Image> img = DecodePNG(parts[i].Content);
      ASSERT_TRUE(img.ok());
      EXPECT_EQ(img->Width, 40);
    } else {
      EXPECT_EQ(parts[i].Content, "") << i;
    }
  }
  size_t lines = 0;
  // Counts the reports, one for each of the ten bombs. Searching on from at + 1 keeps the loop
  // from finding the same place again.
  for (size_t at = out.find("decompression bomb"); at != std::string::npos; at = out.find("decompression bomb", at + 1))
    ++lines;
  EXPECT_EQ(lines, 10u) << out;
}

}  // namespace
}  // namespace kova
