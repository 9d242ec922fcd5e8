#include "screen/image_codec.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "screen_fixture.h"

namespace kova {
namespace {

// A gradient with few enough colours for an exact GIF palette.
Image sampleImage(int w, int h, bool alpha = false) {
  Image img;
  img.Width = w;
  img.Height = h;
  img.Pix.resize(static_cast<size_t>(w * h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.Pix[static_cast<size_t>(y * w + x) * 4];
      // Masking leaves 16 levels per channel, so the pattern repeats every 16 pixels: x = 17 gives
      // 272 & 0xF0 = 16, the same as x = 1. With a constant blue that makes at most 16 * 16 = 256
      // opaque colours, the most a GIF palette can hold.
      p[0] = static_cast<uint8_t>((x * 16) & 0xF0);
      p[1] = static_cast<uint8_t>((y * 16) & 0xF0);
      p[2] = 0x80;
      p[3] = alpha && x == 0 ? 0 : 255;
    }
  }
  return img;
}

std::string gifWithFrames(int w, int h, int frames) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(
      &out,
      [](GifFileType* f, const GifByteType* b, int n) {
        // giflib hands back the string through UserData; returning n tells it that the whole block
        // was written.
        static_cast<std::string*>(f->UserData)->append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
        return n;
      },
      &err);
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  // Extension blocks exist only in GIF89a, and each frame below starts with one.
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 2, 0, map);
  for (int f = 0; f < frames; ++f) {
    // Packed flags, delay as a little-endian pair in hundredths of a second, then the transparent
    // index. 0x04 means leave the frame in place and use no transparency.
    GifByteType gce[4] = {0x04, 10, 0, 0};
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
    // Frames cycle through red, green and blue, so the first frame can be told from the next by
    // its pixels.
    std::vector<GifPixelType> row(static_cast<size_t>(w), static_cast<GifPixelType>(f % 3));
    for (int y = 0; y < h; ++y) EGifPutLine(g, row.data(), w);
  }
  // Closing writes the trailer byte into the string, so it has to come before the return. The
  // colour map is freed separately because giflib keeps its own copy.
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// Returns -1 when giflib cannot open the data or read it to the end, so a damaged file is never
// mistaken for one with no frames.
int gifFrameCount(const std::string& data) {
  struct Src {
    const std::string* s;
    size_t off;
  } src{&data, 0};
  int err = 0;
  GifFileType* g = DGifOpen(
      &src,
      [](GifFileType* f, GifByteType* b, int n) {
        auto* s = static_cast<Src*>(f->UserData);
        // Reads are cut to what is left; at the end this returns 0, which giflib treats as a read
        // error.
        size_t k = std::min(static_cast<size_t>(n), s->s->size() - s->off);
        std::memcpy(b, s->s->data() + s->off, k);
        s->off += k;
        return static_cast<int>(k);
      },
      &err);
  if (g == nullptr) return -1;
  // The count has to be taken before DGifCloseFile, which frees the structure.
  int count = DGifSlurp(g) == GIF_OK ? g->ImageCount : -1;
  DGifCloseFile(g, &err);
  return count;
}

std::string pngChunk(const char* type, const std::string& data) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(data.size());
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  std::string body = std::string(type, 4) + data;
  out += body;
  uint32_t crc =
      static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  return out;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

class ImageCodecTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::mergeCatalogues(); }
};

TEST_F(ImageCodecTest, EveryFormatRoundTripsSizeAndPixels) {
  struct Case {
    const char* name;
    Result<std::string> (*encode)(const Image&);
    std::string_view format;
    int tolerance;
  };
  const Case cases[] = {
      {"png", EncodePNG, "png", 0},
      {"gif", EncodeGIF, "gif", 0},
      {"bmp", EncodeBMP, "bmp", 0},
      {"jpeg", [](const Image& i) { return EncodeJPEG(i, 75); }, "jpeg", 12},
  };
  // Neither side is a multiple of 8, so JPEG has partial blocks at the right and bottom edges.
  const Image src = sampleImage(37, 23);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> enc = c.encode(src);
    ASSERT_TRUE(enc.ok()) << enc.error().text();
    EXPECT_EQ(ImageFormat(*enc), c.format);
    Result<Image> dec = DecodeImage(*enc);
    ASSERT_TRUE(dec.ok()) << dec.error().text();
    EXPECT_EQ(dec->Width, 37);
    EXPECT_EQ(dec->Height, 23);
    // Lossless formats give the pixels back; JPEG stays close on average.
    long total = 0;
    for (size_t i = 0; i < src.Pix.size(); ++i) total += std::abs(int{src.Pix[i]} - dec->Pix[i]);
    // The division drops the remainder: for 37 * 23 * 4 = 3404 bytes a tolerance of 12 admits any
    // mean below 13. A tolerance of 0 would still let a few wrong bytes through, hence the exact
    // comparison below.
    EXPECT_LE(total / static_cast<long>(src.Pix.size()), c.tolerance);
    if (c.tolerance == 0) {
      EXPECT_EQ(dec->Pix, src.Pix);
    }
  }
}

TEST_F(ImageCodecTest, TransparencySurvivesPngGifAndBmp) {
  const Image src = sampleImage(8, 4, true);
  for (auto encode : {EncodePNG, EncodeGIF, EncodeBMP}) {
    Result<std::string> enc = encode(src);
    ASSERT_TRUE(enc.ok());
    Result<Image> dec = DecodeImage(*enc);
    ASSERT_TRUE(dec.ok()) << dec.error().text();
    EXPECT_EQ(dec->Pix[3], 0);        // x == 0 was transparent
    EXPECT_EQ(dec->Pix[4 + 3], 255);  // x == 1 opaque
  }
}

TEST_F(ImageCodecTest, ManyColoursStillEncodeAsGif) {
  Image img = sampleImage(64, 64);
  // Blue now steps by 28 per pixel modulo 256 and repeats after 64 pixels, one full row, so each
  // column has its own blue. With 16 green levels that makes 64 * 16 = 1024 colours, four times
  // what a GIF palette holds.
  for (size_t i = 0; i < img.Pix.size(); i += 4) img.Pix[i + 2] = static_cast<uint8_t>(i * 7);
  Result<std::string> enc = EncodeGIF(img);
  ASSERT_TRUE(enc.ok());
  Result<Image> dec = DecodeGIF(*enc);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(dec->Width, 64);
}

TEST_F(ImageCodecTest, AnimatedGifKeepsOnlyTheFirstFrame) {
  const std::string anim = gifWithFrames(6, 5, 3);
  // Confirms that the input really is animated; otherwise the single frame expected below would
  // prove nothing.
  ASSERT_EQ(gifFrameCount(anim), 3);
  Result<Image> dec = DecodeGIF(anim);
  ASSERT_TRUE(dec.ok()) << dec.error().text();
  EXPECT_EQ(dec->Pix[0], 255);  // frame 0 is red
  EXPECT_EQ(dec->Pix[1], 0);
  const std::string out = resizeImage("image/gif", anim);
  EXPECT_EQ(gifFrameCount(out), 1);
}

TEST_F(ImageCodecTest, InterlacedGifRowsLandInPlace) {
  Image img = sampleImage(3, 10);
  Result<std::string> enc = EncodeGIF(img);
  ASSERT_TRUE(enc.ok());
  std::string data = *enc;
  // Set the interlace flag of the image descriptor and reorder nothing: the
  // decoder must then map file rows to passes 0,8 / 4 / 2,6 / 1,3,5,7,9.
  size_t desc = data.find('\x2C');
  ASSERT_NE(desc, std::string::npos);
  data[desc + 9] = static_cast<char>(data[desc + 9] | 0x40);
  Result<Image> dec = DecodeGIF(data);
  ASSERT_TRUE(dec.ok());
  const int order[] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};
  for (int fileRow = 0; fileRow < 10; ++fileRow) {
    EXPECT_EQ(dec->Pix[static_cast<size_t>(order[fileRow] * 3) * 4 + 1],
              img.Pix[static_cast<size_t>(fileRow * 3) * 4 + 1])
        << "file row " << fileRow;
  }
}

TEST_F(ImageCodecTest, DeclaredSizesOverFiftyMegapixelsAreRefusedBeforeDecoding) {
  // PNG: a valid header announcing 10000 x 10000.
  std::string ihdr = be32(10000) + be32(10000) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string png =
      std::string("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", "x") + pngChunk("IEND", "");
  // JPEG: a real file with its frame header patched to 10000 x 10000.
  std::string jpeg = *EncodeJPEG(sampleImage(8, 8), 75);
  size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg.replace(sof + 5, 4, "\x27\x10\x27\x10");
  // GIF: a logical screen of 65535 x 65535.
  std::string gif = *EncodeGIF(sampleImage(4, 4));
  gif.replace(6, 4, "\xFF\xFF\xFF\xFF");
  // BMP: 8000 x 8000 announced, no pixels.
  std::string bmp = *EncodeBMP(sampleImage(2, 2));
  bmp.replace(18, 8, std::string("\x40\x1F\x00\x00\x40\x1F\x00\x00", 8));

  for (const auto& [name, data] : {std::pair{"png", png}, {"jpeg", jpeg}, {"gif", gif}, {"bmp", bmp}}) {
    Result<Image> dec = DecodeImage(data);
    ASSERT_FALSE(dec.ok()) << name;
    EXPECT_NE(dec.error().text().find("megapixels"), std::string::npos) << name << ": " << dec.error().text();
  }
}

// A chunk before the image data is read whole, into room made for it first:
// one that names more bytes than the file holds is refused before any room
// is made (a hundred bytes naming 2 GB took 2 GB and a second). Past the
// image data, chunks are read a piece at a time or not at all, and the
// decoder judges an early end as it did.
TEST_F(ImageCodecTest, ChunksNamingMoreThanTheFileAreRefusedBeforeTheImageData) {
  const std::string sig("\x89PNG\r\n\x1A\n", 8);
  const std::string png = *EncodePNG(sampleImage(3, 2));
  const size_t idat = png.find("IDAT") - 4;
  const size_t iend = png.find("IEND") - 4;
  const std::string head = png.substr(0, idat), data = png.substr(idat, iend - idat), end = png.substr(iend);
  // A chunk header naming 2 GB, followed by a few bytes of it.
  const std::string huge = be32(0x7FFFFFF0) + "tEXt" + std::string("k\0kova", 6);
  struct Case {
    const char* name;
    std::string file;
    bool decodes;
  } cases[] = {
      {"whole", png, true},
      {"2 GB text chunk before the image data", head + huge + data + end, false},
      {"2 GB text chunk right after the header", sig + png.substr(8, 25) + huge, false},
      {"2 GB text chunk after the image data", head + data + huge, true},
      {"no IEND", head + data, true},
  };
  for (const auto& c : cases) {
    Result<Image> dec = DecodeImage(c.file);
    EXPECT_EQ(dec.ok(), c.decodes) << c.name << ": " << (dec ? "" : dec.error().text());
    Result<ImageHeader> probe = ProbeImage(c.file);
    if (!c.decodes) {
      EXPECT_EQ(dec.error().text(), "png: read beyond end of data") << c.name;
      ASSERT_FALSE(probe.ok()) << c.name;
      EXPECT_EQ(probe.error().text(), "png: read beyond end of data") << c.name;
    } else {
      EXPECT_TRUE(probe.ok()) << c.name;
    }
  }
  // Shorter than a signature: nothing to walk, the decoder refuses it.
  for (size_t n : {size_t{0}, size_t{4}, size_t{8}, size_t{19}}) EXPECT_FALSE(DecodePNG(png.substr(0, n)).ok()) << n;
}

TEST_F(ImageCodecTest, DamagedFilesFailCleanly) {
  const Image src = sampleImage(16, 16);
  for (auto encode : {EncodePNG, EncodeGIF, EncodeBMP}) {
    std::string good = *encode(src);
    // Cuts of 0 and 1 byte leave less than any format's signature; the larger ones keep the
    // signature but lose later data.
    for (size_t cut : {size_t{0}, size_t{1}, good.size() / 4, good.size() / 2}) {
      Result<Image> dec = DecodeImage(good.substr(0, cut));
      EXPECT_FALSE(dec.ok()) << ImageFormat(good) << " cut at " << cut;
    }
  }
  // JPEG is tested apart because its encoder takes a quality argument and does not fit the list
  // above.
  std::string jpeg = *EncodeJPEG(src, 75);
  EXPECT_FALSE(DecodeJPEG(jpeg.substr(0, 100)).ok());
  EXPECT_FALSE(DecodeImage("not an image at all").ok());
  EXPECT_FALSE(DecodeBMP("BM").ok());
}

TEST_F(ImageCodecTest, PalettedBmpDecodes) {
  // 2 x 2, 8 bits, two palette entries, bottom-up rows padded to 4 bytes.
  std::string bmp = "BM";
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const uint32_t off = 14 + 40 + 8;
  bmp += le32(off + 8) + le32(0) + le32(off);
  bmp += le32(40) + le32(2) + le32(2) + le16(1) + le16(8) + le32(0) + le32(8) + le32(0) + le32(0) + le32(2) + le32(0);
  bmp += std::string("\x00\x00\xFF\x00\xFF\x00\x00\x00", 8);  // red, blue (BGR0)
  bmp += std::string("\x00\x01\x00\x00\x01\x00\x00\x00", 8);  // bottom row: red blue; top row: blue red
  Result<Image> dec = DecodeBMP(bmp);
  ASSERT_TRUE(dec.ok()) << dec.error().text();
  EXPECT_EQ(dec->Pix[0], 0);  // top-left blue
  EXPECT_EQ(dec->Pix[2], 255);
  EXPECT_EQ(dec->Pix[8 + 0], 255);  // bottom-left red
}

TEST_F(ImageCodecTest, ResizeImageEncodesByDeclaredType) {
  const std::string png = *EncodePNG(sampleImage(12, 9));
  EXPECT_EQ(ImageFormat(resizeImage("image/jpeg", png)), "jpeg");
  EXPECT_EQ(ImageFormat(resizeImage("image/pjpeg", png)), "jpeg");
  EXPECT_EQ(ImageFormat(resizeImage("image/png", png)), "png");
  EXPECT_EQ(ImageFormat(resizeImage("image/bmp", *EncodeBMP(sampleImage(3, 3)))), "bmp");
  EXPECT_EQ(resizeImage("image/webp", png), "");    // no encoder for the type
  EXPECT_EQ(resizeImage("image/png", "junk"), "");  // undecodable
  EXPECT_EQ(resizeImage("image/bmp", png), "");     // BMP decoder only for BMP
}

}  // namespace
}  // namespace kova
