// Image decoders and encoders for uploaded files (JPEG, PNG, GIF, BMP), and
// resizeImage, which decodes an upload and encodes it afresh so that only
// pixels reach the backend. All input is hostile: every decoder checks the
// declared dimensions before it allocates and fails cleanly on bad data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kova {

class DecodeBudget;

// Images whose declared size is above this many pixels are not decoded.
inline constexpr int64_t kMaxImagePixels = 50'000'000;

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;

  bool Opaque() const;
};

Result<Image> DecodeJPEG(std::string_view data);
Result<Image> DecodePNG(std::string_view data);
// The first frame only, placed on the logical screen.
Result<Image> DecodeGIF(std::string_view data);
Result<Image> DecodeBMP(std::string_view data);
// Picks the decoder by the data's signature: JPEG, PNG, GIF or BMP.
Result<Image> DecodeImage(std::string_view data);
// Format name by signature ("jpeg", "png", "gif", "bmp"), empty if unknown.
std::string_view ImageFormat(std::string_view data);

// What an image's header declares, read without decoding any pixel: the
// size of the canvas the decoder would allocate. For a GIF that is the
// logical screen widened to hold the first frame, since the frame is placed
// on the screen.
struct ImageHeader {
  std::string_view Format;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Pixels() const { return Width * Height; }
};
Result<ImageHeader> ProbeImage(std::string_view data);

Result<std::string> EncodeJPEG(const Image& img, int quality);
Result<std::string> EncodePNG(const Image& img);
// Up to 256 colours: the exact palette when the image has that few, else a
// fixed colour cube. Fully transparent pixels keep one palette entry.
Result<std::string> EncodeGIF(const Image& img);
Result<std::string> EncodeBMP(const Image& img);

// Decodes an uploaded image and encodes it again by its declared type. An
// undecodable image is reported as suspect and comes back empty; an encoding
// failure is logged and whatever was encoded is returned. The header is
// read first and the image admitted by the budget (the request's pixels,
// the process's decode memory) before any pixel is decoded; an image the
// budget refuses counts as undecodable.
std::string resizeImage(std::string_view mimeType, std::string_view content, DecodeBudget& budget);
// The same with a budget of its own (one image, default limits).
std::string resizeImage(std::string_view mimeType, std::string_view content);

}  // namespace kova
