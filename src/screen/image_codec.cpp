/*
 * Decodes JPEG, PNG, GIF and BMP data into RGBA pixels, encodes such pixels again, and reads
 * dimensions without decoding the pixels. The decoders check the size against kMaxImagePixels
 * before they allocate the pixel buffer, and each one reports failure through its Result.
 * resizeImage ties them together: ProbeImage reads the header, the budget admits the image, a
 * decoder fills an Image, and the encoder for the MIME type writes it out. ProbeImage and the
 * decoders share their header helpers, so for GIF both arrive at the same canvas size.
 */
#include "screen/image_codec.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <fmt/format.h>
#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "report/log_manager.h"
#include "screen/decode_budget.h"

namespace kova {

namespace {

Error tooLarge(int64_t w, int64_t h) {
  return Error(fmt::format("image: {}x{} exceeds {} megapixels", w, h, kMaxImagePixels / 1'000'000));
}

// The signs are tested before the product, so two negative sides cannot pass as a positive area.
// The product is taken in 64 bits, where 32-bit signed sides cannot overflow it.
bool sizeAllowed(int64_t w, int64_t h) { return w > 0 && h > 0 && w * h <= kMaxImagePixels; }

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Turns a failed allocation into a return value. An exception thrown through jpegDecodeRaw would
// skip the jpeg_destroy_decompress call that frees libjpeg's memory.
bool resizeNoThrow(std::vector<uint8_t>& v, size_t n) {
  try {
    v.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// JPEG (libjpeg-turbo). libjpeg reports fatal errors through error_exit,
// which must not return; we leave with longjmp. The functions that call
// setjmp are kept C-like: no object with a destructor lives across the jump,
// and every buffer they own is a plain malloc'd pointer freed on both paths.

// Progressive files can ask for an unbounded number of scans, each a full
// pass over the image; real encoders use a dozen or so.
constexpr int kMaxJpegScans = 200;

// pub has to stay the first member: libjpeg hands back a pointer to it, and the callbacks cast
// that pointer to the whole struct.
struct JpegErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// The message is formatted before the jump, because the code at the setjmp destroys the libjpeg
// object and the caller reads the text afterwards.
void jpegErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErrorMgr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings are ignored, except that the data ended early: libjpeg would go
// on with grey filler, but a cut-off upload is not the image it claims.
void jpegEmitMessage(j_common_ptr c, int level) {
  if (level == -1 && c->err->msg_code == JWRN_JPEG_EOF) jpegErrorExit(c);
}

// libjpeg calls this while it works, which gives a place to stop a file in the middle of decoding;
// a compressor has no scans to read and returns at once.
void jpegProgress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxJpegScans) {
    auto* e = reinterpret_cast<JpegErrorMgr*>(c->err);
    std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxJpegScans);
    std::longjmp(e->jump, 1);
  }
}

struct JpegPixels {
  std::vector<uint8_t>* pix = nullptr;  // RGBA (or CMYK) rows, sized here
  int width = 0;
  int height = 0;
  bool cmyk = false;
  bool inverted = false;  // Adobe CMYK is stored inverted
  bool tooLarge = false;
  bool headerOnly = false;  // stop after the header
};

// The pixel vector lives in the caller's frame, so the jump never skips its
// destructor; it is sized before decoding starts and filled row by row.
bool jpegDecodeRaw(const unsigned char* data, unsigned long size, JpegPixels* out, JpegErrorMgr* err) {
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr progress;
  // Cleared so that jpeg_destroy_decompress meets a null memory manager if an error arrives before
  // the object is fully created.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err->pub);
  err->pub.error_exit = jpegErrorExit;
  err->pub.emit_message = jpegEmitMessage;
  err->message[0] = '\0';
  // The jump target is set after the error callbacks and before the first libjpeg call that can
  // fail. The code returns here with a nonzero value after an error.
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  progress.progress_monitor = jpegProgress;
  // Set after jpeg_create_decompress, which clears the struct except for a few fields such as err.
  cinfo.progress = &progress;
  // libjpeg reads straight from the caller's bytes, so they have to stay in place until decoding
  // is done.
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  // Stored before the size check, so that the caller can name the dimensions in its error.
  out->width = static_cast<int>(std::min<JDIMENSION>(cinfo.image_width, INT32_MAX));
  out->height = static_cast<int>(std::min<JDIMENSION>(cinfo.image_height, INT32_MAX));
  if (out->headerOnly) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  if (!sizeAllowed(cinfo.image_width, cinfo.image_height)) {
    out->tooLarge = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // libjpeg turns YCCK into CMYK but does not turn CMYK into RGB, so these images come out as four
  // ink channels and DecodeJPEG converts them. For the others the alpha byte is filled in as
  // opaque.
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  out->inverted = cmyk && cinfo.saw_Adobe_marker;
  jpeg_start_decompress(&cinfo);
  const size_t stride = static_cast<size_t>(cinfo.output_width) * 4;
  // This happens after jpeg_start_decompress, which settles the output dimensions, and before the
  // first row is written.
  if (!resizeNoThrow(*out->pix, stride * cinfo.output_height)) {
    std::snprintf(err->message, sizeof err->message, "out of memory");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  unsigned char* pix = out->pix->data();
  // jpeg_read_scanlines advances output_scanline, which is both the loop counter and the row to
  // fill next.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pix + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  out->width = static_cast<int>(cinfo.output_width);
  out->height = static_cast<int>(cinfo.output_height);
  out->cmyk = cmyk;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool jpegEncodeRaw(const unsigned char* pix, int width, int height, int quality, unsigned char** buf,
                   unsigned long* size, JpegErrorMgr* err) {
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err->pub);
  err->pub.error_exit = jpegErrorExit;
  err->pub.emit_message = jpegEmitMessage;
  err->message[0] = '\0';
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 4;
  // The fourth byte of each pixel is skipped, so transparency is lost and a transparent pixel
  // shows its stored colour.
  cinfo.in_color_space = JCS_EXT_RGBA;
  // The defaults depend on in_color_space, so that comes first. jpeg_set_quality comes after,
  // since the defaults would replace its tables.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(pix) + stride * cinfo.next_scanline;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---------------------------------------------------------------------------
// GIF (giflib), read from and written to memory through its callbacks.

struct GifSource {
  const unsigned char* data;
  size_t size;
  size_t offset;
};

// offset does not pass size, so the subtraction cannot wrap. At the end of the data fewer bytes
// than asked for are returned, which giflib takes as a read error.
int gifRead(GifFileType* g, GifByteType* buf, int len) {
  auto* s = static_cast<GifSource*>(g->UserData);
  size_t n = std::min(static_cast<size_t>(std::max(len, 0)), s->size - s->offset);
  std::memcpy(buf, s->data + s->offset, n);
  s->offset += n;
  return static_cast<int>(n);
}

// UserData is the output string handed to EGifOpen, so it has to outlive the giflib handle.
int gifWrite(GifFileType* g, const GifByteType* buf, int len) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  return len;
}

Error gifError(int code) {
  const char* s = GifErrorString(code);
  return Error(fmt::format("gif: {}", s != nullptr ? s : "unknown error"));
}

// Closes the handle on each return path of the function that holds it. The colour maps and the
// image descriptor belong to the handle and must not be used after that.
struct GifCloser {
  GifFileType* g = nullptr;
  ~GifCloser() {
    if (g != nullptr) {
      int err = 0;
      DGifCloseFile(g, &err);
    }
  }
};

// Lowest byte first, whatever the byte order of the machine: 0x01020304 is written as 04 03 02 01.
void put32le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16le(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
uint32_t get32le(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t get16le(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// Looks at the alpha byte of each pixel, at offsets 3, 7, 11 and so on. An image without pixels
// counts as opaque.
bool Image::Opaque() const {
  for (size_t i = 3; i < Pix.size(); i += 4) {
    if (Pix[i] != 255) return false;
  }
  return true;
}

// Goes by the first bytes alone, so a match does not mean that the rest can be decoded. The result
// points to a string literal and is empty when nothing matches.
std::string_view ImageFormat(std::string_view d) {
  if (d.size() >= 3 && d.compare(0, 3, "\xFF\xD8\xFF") == 0) return "jpeg";
  if (d.size() >= 8 && d.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0) return "png";
  if (d.size() >= 6 && (d.compare(0, 6, "GIF87a") == 0 || d.compare(0, 6, "GIF89a") == 0)) return "gif";
  if (d.size() >= 2 && d.compare(0, 2, "BM") == 0) return "bmp";
  return {};
}

Result<Image> DecodeImage(std::string_view data) {
  std::string_view f = ImageFormat(data);
  if (f == "jpeg") return DecodeJPEG(data);
  if (f == "png") return DecodePNG(data);
  if (f == "gif") return DecodeGIF(data);
  if (f == "bmp") return DecodeBMP(data);
  return Error("image: unknown format");
}

Result<Image> DecodeJPEG(std::string_view data) {
  JpegErrorMgr err;
  Image img;
  JpegPixels raw;
  // The pixels are written straight into the result, which avoids a second buffer of the same
  // size.
  raw.pix = &img.Pix;
  if (!jpegDecodeRaw(bytes(data), static_cast<unsigned long>(data.size()), &raw, &err)) {
    // A refused size is told apart by its flag, because in that case libjpeg left no message.
    if (raw.tooLarge) return tooLarge(raw.width, raw.height);
    return Error(fmt::format("jpeg: {}", err.message));
  }
  img.Width = raw.width;
  img.Height = raw.height;
  const size_t n = img.Pix.size();
  // Once values are the right way round for this formula, 255 means no ink, and each colour is
  // scaled by black. With c = 200 and k = 128 red becomes 200 * 128 / 255 = 100. Values that are
  // not stored inverted are flipped first.
  if (raw.cmyk) {
    for (size_t i = 0; i < n; i += 4) {
      int c = img.Pix[i], m = img.Pix[i + 1], y = img.Pix[i + 2], k = img.Pix[i + 3];
      if (!raw.inverted) {
        c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      }
      img.Pix[i] = static_cast<uint8_t>(c * k / 255);
      img.Pix[i + 1] = static_cast<uint8_t>(m * k / 255);
      img.Pix[i + 2] = static_cast<uint8_t>(y * k / 255);
      img.Pix[i + 3] = 255;
    }
  }
  return img;
}

Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (img.Width <= 0 || img.Height <= 0 || img.Width > 65500 || img.Height > 65500) {
    return Error(fmt::format("jpeg: cannot encode a {}x{} image", img.Width, img.Height));
  }
  JpegErrorMgr err;
  // A null buffer and a size of 0 make jpeg_mem_dest allocate the output itself with malloc, which
  // is why it is released with free and not delete.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  bool ok = jpegEncodeRaw(img.Pix.data(), img.Width, img.Height, quality, &buf, &size, &err);
  std::string out;
  // The bytes are copied out before the buffer is freed.
  if (ok) out.assign(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  if (!ok) return Error(fmt::format("jpeg: {}", err.message));
  return out;
}

namespace {

// libpng takes a chunk's length on trust and makes room for a chunk before
// the image data before it reads it, so a file of a hundred bytes that names
// such a chunk of 1.6 GB costs that much memory and the time to fill it.
// Those chunks must lie within the file, as they must for it to be read at
// all. The image data and what follows it are read a piece at a time, and
// libpng decides about a file that ends early as before.
MaybeError pngChunksFit(std::string_view data) {
  constexpr size_t kSignature = 8, kFrame = 12;  // length, type and CRC
  // The loop condition leaves room for a whole frame, so the header bytes can be read and the
  // subtraction below cannot wrap. An IHDR chunk of 13 data bytes moves at from 8 to 33.
  for (size_t at = kSignature; at + kFrame <= data.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    const uint32_t length = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    // Tested before the length, so image data that is cut short is left for libpng to judge.
    if (std::string_view(data.data() + at + 4, 4) == "IDAT") break;
    // In a file of 100 bytes a chunk at 33 may hold at most 100 - 33 - 12 = 55 bytes of data.
    if (length > data.size() - at - kFrame) return Error("png: read beyond end of data");
    at += kFrame + length;
  }
  return std::nullopt;
}

}  // namespace

Result<Image> DecodePNG(std::string_view data) {
  // Has to run before libpng sees the data, as reading the header already makes room for the
  // chunks in front of the image data.
  if (MaybeError err = pngChunksFit(data)) return *err;
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, data.data(), data.size()) == 0) {
    // The message lies inside png, so it is copied into the error first.
    Error e(fmt::format("png: {}", png.message));
    png_image_free(&png);
    return e;
  }
  // Only the header has been read so far; the pixel buffer is sized after this check.
  if (!sizeAllowed(png.width, png.height)) {
    png_image_free(&png);
    return tooLarge(png.width, png.height);
  }
  // Asks libpng for 8-bit RGBA whatever the file holds, so palette, grey and 16-bit images need no
  // code here.
  png.format = PNG_FORMAT_RGBA;
  Image img;
  img.Width = static_cast<int>(png.width);
  img.Height = static_cast<int>(png.height);
  img.Pix.resize(PNG_IMAGE_SIZE(png));
  // A row stride of 0 means rows without padding, which is how Pix is laid out.
  if (png_image_finish_read(&png, nullptr, img.Pix.data(), 0, nullptr) == 0) {
    Error e(fmt::format("png: {}", png.message));
    png_image_free(&png);
    return e;
  }
  return img;
}

Result<std::string> EncodePNG(const Image& img) {
  if (img.Width <= 0 || img.Height <= 0) return Error("png: empty image");
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.Width);
  png.height = static_cast<png_uint_32>(img.Height);
  const bool opaque = img.Opaque();
  std::vector<uint8_t> rgb;
  const void* src = img.Pix.data();
  // Without transparency the alpha bytes are dropped: 40000 bytes for 100x100 pixels become 30000.
  // rgb is declared outside the block because src points into it until the write below.
  if (opaque) {
    png.format = PNG_FORMAT_RGB;
    rgb.reserve(img.Pix.size() / 4 * 3);
    for (size_t i = 0; i < img.Pix.size(); i += 4) rgb.insert(rgb.end(), &img.Pix[i], &img.Pix[i] + 3);
    src = rgb.data();
  } else {
    png.format = PNG_FORMAT_RGBA;
  }
  // One pass into a buffer of the format's bound: pages the compressed
  // stream does not reach are never touched.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::unique_ptr<void, decltype(&std::free)> buf(std::malloc(size), &std::free);
  if (buf == nullptr) return Error("png: out of memory");
  // size goes in as the capacity of the buffer and comes back as the number of bytes written,
  // which is the length of the result.
  if (png_image_write_to_memory(&png, buf.get(), &size, 0, src, 0, nullptr) == 0) {
    Error e(fmt::format("png: {}", png.message));
    png_image_free(&png);
    return e;
  }
  return std::string(static_cast<const char*>(buf.get()), size);
}

namespace {

// Reads records up to the first image descriptor, noting the transparent
// index of a graphic control extension on the way.
MaybeError gifToFirstFrame(GifFileType* g, int& transparent) {
  // -1 matches no pixel index, so without a transparent colour the comparison in DecodeGIF does
  // not succeed.
  transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return gifError(g->Error);
    if (type == TERMINATE_RECORD_TYPE) return Error("gif: no image in file");
    if (type == EXTENSION_RECORD_TYPE) {
      int extCode = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &extCode, &ext) == GIF_ERROR) return gifError(g->Error);
      // ext[0] is the length of the block, so at least four bytes must be there before ext[4] is
      // read. A later control extension replaces an earlier one, and one without the flag sets the
      // index back to -1.
      if (extCode == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        transparent = (ext[1] & 0x01) != 0 ? ext[4] : -1;
      }
      // The remaining sub-blocks have to be read up to the end of the extension, or the next
      // record type would be taken from the middle of it.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return gifError(g->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return gifError(g->Error);
    return std::nullopt;
  }
}

// The canvas the first frame is placed on: the logical screen, widened to
// hold the frame.
void gifCanvas(const GifFileType* g, int64_t& w, int64_t& h) {
  // A frame 20 wide at left offset 5 on a screen 10 wide gives a canvas of 25, so the rows of the
  // frame fit without clipping.
  const GifImageDesc& d = g->Image;
  w = std::max<int64_t>(g->SWidth, int64_t{d.Left} + d.Width);
  h = std::max<int64_t>(g->SHeight, int64_t{d.Top} + d.Height);
}

}  // namespace

Result<Image> DecodeGIF(std::string_view data) {
  GifSource src{bytes(data), data.size(), 0};
  int code = 0;
  GifCloser gif;
  gif.g = DGifOpen(&src, gifRead, &code);
  if (gif.g == nullptr) return gifError(code);
  GifFileType* g = gif.g;
  int transparent = -1;
  if (MaybeError err = gifToFirstFrame(g, transparent)) return *err;
  const GifImageDesc& d = g->Image;
  // The frame is checked on its own as well as the canvas: a frame of width 0 on a 10x10 screen
  // would pass the canvas check.
  if (!sizeAllowed(d.Width, d.Height)) return tooLarge(d.Width, d.Height);
  int64_t cw = 0, ch = 0;
  gifCanvas(g, cw, ch);
  if (!sizeAllowed(cw, ch)) return tooLarge(cw, ch);
  // A colour table of the frame's own takes the place of the global one.
  const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : g->SColorMap;
  if (map == nullptr) return Error("gif: no colour table");

  Image img;
  img.Width = static_cast<int>(cw);
  img.Height = static_cast<int>(ch);
  // Zero bytes are transparent black, which is what stays around the frame and under its
  // transparent pixels.
  img.Pix.assign(static_cast<size_t>(cw * ch) * 4, 0);
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
  auto putRow = [&](int y) {
    uint8_t* dst = img.Pix.data() + (static_cast<size_t>(d.Top + y) * static_cast<size_t>(cw) + d.Left) * 4;
    for (int x = 0; x < d.Width; ++x, dst += 4) {
      int idx = line[static_cast<size_t>(x)];
      if (idx == transparent) continue;
      // An index past the end of the colour table becomes opaque black and does not fail the
      // image.
      if (idx < map->ColorCount) {
        dst[0] = map->Colors[idx].Red;
        dst[1] = map->Colors[idx].Green;
        dst[2] = map->Colors[idx].Blue;
      } else {
        dst[0] = dst[1] = dst[2] = 0;
      }
      dst[3] = 255;
    }
  };
  // Interlaced rows are stored in four passes. With 10 rows the file order is 0, 8, then 4, then
  // 2, 6, then 1, 3, 5, 7, 9, so each line read goes to the row it belongs to.
  if (d.Interlace) {
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) {
        if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return gifError(g->Error);
        putRow(y);
      }
    }
  } else {
    for (int y = 0; y < d.Height; ++y) {
      if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return gifError(g->Error);
      putRow(y);
    }
  }
  return img;
}

Result<std::string> EncodeGIF(const Image& img) {
  if (img.Width <= 0 || img.Height <= 0 || img.Width > 65535 || img.Height > 65535) {
    return Error(fmt::format("gif: cannot encode a {}x{} image", img.Width, img.Height));
  }
  const size_t n = static_cast<size_t>(img.Width) * static_cast<size_t>(img.Height);
  bool hasTransparent = false;
  // Maps each opaque colour to its palette index in the order of first appearance.
  std::unordered_map<uint32_t, int> exact;
  bool fits = true;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &img.Pix[i * 4];
    // GIF has no partial transparency: alpha below 128 becomes transparent and the rest fully
    // opaque.
    if (p[3] < 128) {
      hasTransparent = true;
      continue;
    }
    // Past 256 colours the exact palette is given up, but the loop runs on, since a later pixel
    // may still be transparent.
    if (!fits) continue;
    uint32_t key = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    if (exact.emplace(key, static_cast<int>(exact.size())).second && exact.size() > 256) fits = false;
  }
  // The transparent entry needs a slot of its own, and 256 colours plus one do not fit into a
  // byte.
  if (fits && hasTransparent && exact.size() == 256) fits = false;

  std::vector<GifColorType> colors;
  if (fits) {
    colors.resize(exact.size());
    for (const auto& [key, idx] : exact) {
      colors[static_cast<size_t>(idx)] = {static_cast<GifByteType>(key >> 16), static_cast<GifByteType>(key >> 8),
                                          static_cast<GifByteType>(key)};
    }
  } else {
    // 6x6x6 colour cube.
    for (int r = 0; r < 6; ++r)
      for (int gr = 0; gr < 6; ++gr)
        for (int b = 0; b < 6; ++b)
          colors.push_back(
              {static_cast<GifByteType>(r * 51), static_cast<GifByteType>(gr * 51), static_cast<GifByteType>(b * 51)});
  }
  // The transparent entry goes right after the colours, at 216 when the cube is used.
  const int transparentIndex = hasTransparent ? static_cast<int>(colors.size()) : -1;
  if (hasTransparent) colors.push_back({0, 0, 0});
  // giflib accepts colour maps whose size is a power of two, so the palette is filled up with
  // black: 5 entries become 8. An image with a single colour gets 2.
  int mapSize = 2;
  while (mapSize < static_cast<int>(colors.size())) mapSize *= 2;
  colors.resize(static_cast<size_t>(mapSize), GifColorType{0, 0, 0});

  std::vector<GifPixelType> indexed(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &img.Pix[i * 4];
    if (p[3] < 128) {
      indexed[i] = static_cast<GifPixelType>(transparentIndex);
    } else if (fits) {
      indexed[i] =
          static_cast<GifPixelType>(exact[static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]]);
    } else {
      // Rounds a channel to one of the six levels: 25 gives 0, 26 gives 1, 128 gives 3 and 255
      // gives 5. The index follows the order in which the cube was filled, so the levels 5, 0, 1
      // give 5 * 36 + 0 * 6 + 1 = 181.
      auto level = [](int v) { return (v * 5 + 127) / 255; };
      indexed[i] = static_cast<GifPixelType>(level(p[0]) * 36 + level(p[1]) * 6 + level(p[2]));
    }
  }

  ColorMapObject* map = GifMakeMapObject(mapSize, colors.data());
  if (map == nullptr) return Error("gif: out of memory");
  std::string out;
  int code = 0;
  GifFileType* g = EGifOpen(&out, gifWrite, &code);
  if (g == nullptr) {
    GifFreeMapObject(map);
    return gifError(code);
  }
  // Selects GIF89a, which the control extension needs. It has to come before the screen
  // descriptor, because the version is written with that.
  EGifSetGifVersion(g, true);
  bool ok = EGifPutScreenDesc(g, img.Width, img.Height, 8, 0, map) != GIF_ERROR;
  // giflib made its own copy for the screen descriptor, so the map is freed whether or not the
  // call succeeded.
  GifFreeMapObject(map);
  if (ok && hasTransparent) {
    // The flag byte says that a transparent index is present, the next two are a delay of 0, and
    // the last is the index. The extension must come before the image it applies to.
    GifByteType gce[4] = {0x01, 0, 0, static_cast<GifByteType>(transparentIndex)};
    ok = EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce) != GIF_ERROR;
  }
  if (ok) ok = EGifPutImageDesc(g, 0, 0, img.Width, img.Height, false, nullptr) != GIF_ERROR;
  for (int y = 0; ok && y < img.Height; ++y) {
    ok = EGifPutLine(g, indexed.data() + static_cast<size_t>(y) * static_cast<size_t>(img.Width), img.Width) !=
         GIF_ERROR;
  }
  // The error code is read before the close, which frees g.
  int writeErr = ok ? 0 : g->Error;
  // Closing writes the end of the file and can fail too, so out is complete only after it. An
  // earlier error is kept in preference to this one.
  if (EGifCloseFile(g, &code) == GIF_ERROR && ok) {
    ok = false;
    writeErr = code;
  }
  if (!ok) return gifError(writeErr);
  return out;
}

Result<Image> DecodeBMP(std::string_view data) {
  const unsigned char* d = bytes(data);
  const size_t n = data.size();
  // 26 bytes are the 14 of the file header and the 12 of the smallest info header, so the fields
  // of that header can be read without another check.
  if (n < 26 || d[0] != 'B' || d[1] != 'M') return Error("bmp: invalid format");
  const uint32_t offBits = get32le(d + 10);
  const uint32_t hdrSize = get32le(d + 14);
  int64_t width = 0, height = 0;
  uint32_t bpp = 0, compression = 0, clrUsed = 0;
  bool core = false;
  // The 12-byte header has 16-bit unsigned dimensions, no compression field and palette entries of
  // three bytes instead of four.
  if (hdrSize == 12) {
    core = true;
    width = get16le(d + 18);
    height = get16le(d + 20);
    bpp = get16le(d + 24);
  } else if (hdrSize >= 40 && hdrSize <= 256) {
    if (n < 14 + size_t{hdrSize}) return Error("bmp: truncated header");
    // The sides are signed in this header. A negative height means that the rows are stored from
    // top to bottom; it is negated in 64 bits, where even the lowest 32-bit value has a positive
    // counterpart.
    width = static_cast<int32_t>(get32le(d + 18));
    height = static_cast<int32_t>(get32le(d + 22));
    bpp = get16le(d + 28);
    compression = get32le(d + 30);
    clrUsed = get32le(d + 46);
  } else {
    return Error("bmp: unsupported header");
  }
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (!sizeAllowed(width, height)) {
    // Tells sides of zero or less apart from an image that is merely too big, so that the error
    // fits the case.
    if (width <= 0 || height <= 0) return Error("bmp: invalid dimensions");
    return tooLarge(width, height);
  }

  // Channel masks for bit-field images; plain 16-bit images are 5-5-5.
  uint32_t masks[4] = {0, 0, 0, 0};
  if (compression == 3) {
    if (bpp != 16 && bpp != 32) return Error("bmp: unsupported compression");
    // The three masks end at 54 + 12 = 66. They stand at the same offset whether they follow a
    // 40-byte header or are part of a longer one.
    if (n < 66) return Error("bmp: truncated header");
    masks[0] = get32le(d + 54);
    masks[1] = get32le(d + 58);
    masks[2] = get32le(d + 62);
    if (hdrSize >= 56) masks[3] = get32le(d + 66);
  } else if (compression != 0) {
    return Error("bmp: unsupported compression");
  } else if (bpp == 16) {
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return Error(fmt::format("bmp: unsupported depth {}", bpp));
  }

  std::vector<uint8_t> palette;  // RGB triples
  if (bpp <= 8) {
    const size_t maxColors = size_t{1} << bpp;
    // A count of 0 stands for the full palette, for example 256 entries at 8 bits.
    size_t colors = clrUsed == 0 ? maxColors : clrUsed;
    if (colors > maxColors) return Error("bmp: invalid palette");
    const size_t entry = core ? 3 : 4;
    const size_t at = 14 + size_t{hdrSize} + (compression == 3 ? 12 : 0);
    if (at + colors * entry > n) return Error("bmp: truncated palette");
    for (size_t i = 0; i < colors; ++i) {
      const unsigned char* e = d + at + i * entry;
      // The file stores blue, green, red; the palette is kept as red, green, blue.
      palette.insert(palette.end(), {e[2], e[1], e[0]});
    }
  }

  // Rows are padded to a multiple of four bytes: 3 pixels of 24 bits are 72 bits, and (72 + 31) /
  // 32 * 4 gives 12 bytes for 9 bytes of pixels.
  const size_t stride = ((static_cast<size_t>(width) * bpp + 31) / 32) * 4;
  // offBits is compared first so that the subtraction cannot wrap. After this check the row loop
  // stays within the data, padding included.
  if (offBits > n || stride * static_cast<size_t>(height) > n - offBits) return Error("bmp: truncated pixel data");

  auto channel = [](uint32_t v, uint32_t mask) -> uint8_t {
    // Also keeps __builtin_ctz from being called with 0, for which its result is undefined.
    if (mask == 0) return 0;
    int shift = __builtin_ctz(mask);
    uint32_t max = mask >> shift;
    // Scales the field to 0 to 255: for the mask 0x7C00 the shift is 10 and the maximum 31, so a
    // field of 16 becomes 16 * 255 / 31 = 131.
    return static_cast<uint8_t>(((v & mask) >> shift) * 255 / max);
  };

  Image img;
  img.Width = static_cast<int>(width);
  img.Height = static_cast<int>(height);
  img.Pix.resize(static_cast<size_t>(width * height) * 4);
  for (int64_t row = 0; row < height; ++row) {
    const unsigned char* s = d + offBits + stride * static_cast<size_t>(row);
    // Rows run from bottom to top unless the height was negative, so the first stored row is
    // normally the last row of the image.
    const int64_t y = topDown ? row : height - 1 - row;
    uint8_t* dst = img.Pix.data() + static_cast<size_t>(y * width) * 4;
    for (int64_t x = 0; x < width; ++x, dst += 4) {
      dst[3] = 255;
      switch (bpp) {
        case 1:
        case 4:
        case 8: {
          const size_t bit = static_cast<size_t>(x) * bpp;
          // Pixels are packed from the high bits down. At 4 bits the byte 0xA3 holds index 10 for
          // the left pixel, with a shift of 4, and 3 for the right one, with a shift of 0.
          const unsigned idx = (s[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
          // The palette may have fewer entries than the depth allows, so an index beyond it
          // becomes black.
          if (idx * 3 + 2 < palette.size()) {
            dst[0] = palette[idx * 3], dst[1] = palette[idx * 3 + 1], dst[2] = palette[idx * 3 + 2];
          } else {
            dst[0] = dst[1] = dst[2] = 0;
          }
          break;
        }
        case 16: {
          uint32_t v = get16le(s + x * 2);
          dst[0] = channel(v, masks[0]), dst[1] = channel(v, masks[1]), dst[2] = channel(v, masks[2]);
          // Without an alpha mask the pixel keeps the 255 set above.
          if (masks[3] != 0) dst[3] = channel(v, masks[3]);
          break;
        }
        case 24:
          dst[0] = s[x * 3 + 2], dst[1] = s[x * 3 + 1], dst[2] = s[x * 3];
          break;
        case 32:
          if (compression == 3) {
            uint32_t v = get32le(s + x * 4);
            dst[0] = channel(v, masks[0]), dst[1] = channel(v, masks[1]), dst[2] = channel(v, masks[2]);
            if (masks[3] != 0) dst[3] = channel(v, masks[3]);
          } else {
            // Without masks the fourth byte of the pixel is ignored, and the image comes out
            // opaque.
            dst[0] = s[x * 4 + 2], dst[1] = s[x * 4 + 1], dst[2] = s[x * 4];
          }
          break;
        default:
          break;
      }
    }
  }
  return img;
}

Result<std::string> EncodeBMP(const Image& img) {
  if (img.Width <= 0 || img.Height <= 0) return Error("bmp: empty image");
  const bool opaque = img.Opaque();
  const uint32_t bpp = opaque ? 24 : 32;
  const uint32_t hdrSize = opaque ? 40 : 108;  // a V4 header carries the alpha mask
  // The same padding rule as in DecodeBMP, so the two agree on where each row starts.
  const size_t stride = ((static_cast<size_t>(img.Width) * bpp + 31) / 32) * 4;
  const size_t pixBytes = stride * static_cast<size_t>(img.Height);
  const size_t offBits = 14 + hdrSize;
  // The file size and the pixel offset are stored as 32-bit fields, so the sum has to fit one.
  if (offBits + pixBytes > 0xFFFFFFFFu) return Error("bmp: image too large to encode");
  std::string out;
  out.reserve(offBits + pixBytes);
  out += "BM";
  put32le(out, static_cast<uint32_t>(offBits + pixBytes));
  put32le(out, 0);
  put32le(out, static_cast<uint32_t>(offBits));
  put32le(out, hdrSize);
  put32le(out, static_cast<uint32_t>(img.Width));
  put32le(out, static_cast<uint32_t>(img.Height));  // positive: bottom-up rows
  put16le(out, 1);
  put16le(out, static_cast<uint16_t>(bpp));
  // 3 announces the channel masks, which are written below in the order red, green, blue, alpha.
  put32le(out, opaque ? 0 : 3);
  put32le(out, static_cast<uint32_t>(pixBytes));
  put32le(out, 2835);  // 72 dpi
  put32le(out, 2835);
  put32le(out, 0);
  put32le(out, 0);
  if (!opaque) {
    put32le(out, 0x00FF0000);
    put32le(out, 0x0000FF00);
    put32le(out, 0x000000FF);
    put32le(out, 0xFF000000);
    put32le(out, 0x73524742);  // 'sRGB'
    out.append(48, '\0');      // endpoints and gamma, unused for sRGB
  }
  // Starts with the last row, to match the positive height in the header.
  for (int y = img.Height - 1; y >= 0; --y) {
    const uint8_t* p = img.Pix.data() + static_cast<size_t>(y) * static_cast<size_t>(img.Width) * 4;
    size_t written = 0;
    for (int x = 0; x < img.Width; ++x, p += 4) {
      out.push_back(static_cast<char>(p[2]));
      out.push_back(static_cast<char>(p[1]));
      out.push_back(static_cast<char>(p[0]));
      written += 3;
      if (!opaque) {
        out.push_back(static_cast<char>(p[3]));
        ++written;
      }
    }
    // Fills the row up to the stride with zeros: 3 opaque pixels are 9 bytes, so 3 more follow.
    out.append(stride - written, '\0');
  }
  return out;
}

Result<ImageHeader> ProbeImage(std::string_view data) {
  ImageHeader h;
  h.Format = ImageFormat(data);
  if (h.Format == "jpeg") {
    JpegErrorMgr err;
    JpegPixels raw;
    // jpegDecodeRaw then returns right after the header, before it needs the pixel vector, which
    // stays null here.
    raw.headerOnly = true;
    if (!jpegDecodeRaw(bytes(data), static_cast<unsigned long>(data.size()), &raw, &err)) {
      return Error(fmt::format("jpeg: {}", err.message));
    }
    h.Width = raw.width, h.Height = raw.height;
  } else if (h.Format == "png") {
    if (MaybeError err = pngChunksFit(data)) return *err;
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    const bool ok = png_image_begin_read_from_memory(&png, data.data(), data.size()) != 0;
    // The error is built whether or not the read worked, since it has to copy the message before
    // png is freed.
    Error e(fmt::format("png: {}", png.message));
    h.Width = png.width, h.Height = png.height;
    png_image_free(&png);
    if (!ok) return e;
  } else if (h.Format == "gif") {
    GifSource src{bytes(data), data.size(), 0};
    int code = 0;
    GifCloser gif;
    gif.g = DGifOpen(&src, gifRead, &code);
    if (gif.g == nullptr) return gifError(code);
    int transparent = -1;
    if (MaybeError err = gifToFirstFrame(gif.g, transparent)) return *err;
    // Reports the canvas and not the frame, because the canvas is what DecodeGIF allocates.
    gifCanvas(gif.g, h.Width, h.Height);
  } else if (h.Format == "bmp") {
    const unsigned char* d = bytes(data);
    if (data.size() < 26) return Error("bmp: invalid format");
    const uint32_t hdrSize = get32le(d + 14);
    // Just the dimensions are read here; the header size, depth and compression are checked by
    // DecodeBMP.
    if (hdrSize == 12) {
      h.Width = get16le(d + 18), h.Height = get16le(d + 20);
    } else {
      h.Width = static_cast<int32_t>(get32le(d + 18));
      const int64_t rows = static_cast<int32_t>(get32le(d + 22));
      h.Height = rows < 0 ? -rows : rows;
    }
  } else {
    return Error("image: unknown format");
  }
  return h;
}

// Decodes content and encodes it again in the format mimeType names, or returns an empty string
// when a step fails. The bytes choose the decoder and the MIME type the encoder, so PNG data sent
// as image/jpeg comes back as JPEG; image/bmp is the exception and demands BMP data.
std::string resizeImage(std::string_view mimeType, std::string_view content, DecodeBudget& budget) {
  // Every image is admitted by its header before a pixel is decoded.
  Result<ImageHeader> header = mimeType == "image/bmp" && ImageFormat(content) != "bmp"
                                   ? Result<ImageHeader>(Error("bmp: invalid format"))
                                   : ProbeImage(content);
  // The lease stays in scope until the function returns, so it spans the decoding and the
  // encoding. A header error is passed on in its place.
  Result<MemoryLease> lease =
      header ? budget.Admit(*header, content.size(), mimeType) : Result<MemoryLease>(header.error());
  Result<Image> img =
      lease ? (mimeType == "image/bmp" ? DecodeBMP(content) : DecodeImage(content)) : Result<Image>(lease.error());
  // Errors of the header, the budget and the decoder all arrive here, as each step hands on the
  // error of the one before it.
  if (!img) {
    DefaultLog().ReportSuspectf("Resize [{}]: {} ", mimeType, img.error().text());
    return {};
  }
  // Resampling to 0x0 keeps the size, so the decoded pixels are encoded as
  // they are.
  Result<std::string> out = Error(fmt::format("MimeType [ {} ] found", mimeType));
  // out starts as an error, so a MIME type that none of these branches names ends in the failure
  // path below.
  if (mimeType == "image/bmp") {
    out = EncodeBMP(*img);
  } else if (mimeType == "image/gif") {
    out = EncodeGIF(*img);
  } else if (mimeType == "image/jpg" || mimeType == "image/jpeg" || mimeType == "image/pjpeg") {
    out = EncodeJPEG(*img, 75);
  } else if (mimeType == "image/png") {
    out = EncodePNG(*img);
  }
  if (!out) {
    DefaultLog().Printf("ERR RESIZE: {}", out.error().text());
    return {};
  }
  return std::move(out).value();
}

std::string resizeImage(std::string_view mimeType, std::string_view content) {
  // Each call gets a budget of its own; callers that want several images to count against one
  // budget pass it to the other overload.
  DecodeBudget budget;
  return resizeImage(mimeType, content, budget);
}

}  // namespace kova
