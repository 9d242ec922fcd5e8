// What decoding uploaded images may cost. Three bounds, all checked on the
// header before a pixel is decoded:
// - one image: at most MaxImagePixels, and above BombMinPixels at most
//   MaxPixelsPerByte declared pixels per byte of file (a decompression bomb:
//   a few bytes that declare a huge canvas);
// - one request: all its images together at most RequestPixels, so a body
//   of many bombs costs no more than one large photo;
// - the process: the bytes of decodes in flight (pixels and the encoder's
//   working copies) come from DecodeMemory(); a decode that cannot get its
//   share within MemoryWait is refused.
// A refused image is undecodable: the upload check sends it empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "screen/image_codec.h"
#include "util/memory_budget.h"
#include "util/result.h"

namespace kova {

struct DecodeLimits {
  // A 48-megapixel phone photo (8000x6000, or 8064x6048) passes.
  int64_t MaxImagePixels = 50'000'000;
  int64_t RequestPixels = 64'000'000;
  // Photos and screenshots stay far below 256 pixels per byte; a canvas of
  // one colour compresses to about 1000 (PNG) or a million (GIF frame
  // smaller than its screen). Small images are exempt: they cost little.
  int64_t BombMinPixels = 4'000'000;
  int64_t MaxPixelsPerByte = 256;
  std::chrono::milliseconds MemoryWait{3000};
};

// The process-wide allowance for decodes in flight: 320 MB, enough for one
// 48-megapixel photo with its re-encoding while smaller images go on.
MemoryBudget& DecodeMemory();

// Bytes a decode and re-encode of h as mimeType holds at its peak: the RGBA
// canvas plus the encoder's copies and output.
size_t DecodeCost(const ImageHeader& h, std::string_view mimeType);

// One request's budget; not shared between threads.
class DecodeBudget {
 public:
  explicit DecodeBudget(const DecodeLimits& limits = {}, MemoryBudget& memory = DecodeMemory())
      : limits_(limits), memory_(memory), pixelsLeft_(limits.RequestPixels) {}

  // Admits an image of fileBytes whose header declares h, to be encoded as
  // mimeType: the lease holds its decode memory until the work is done. The
  // request's pixels are spent even when decoding then fails.
  Result<MemoryLease> Admit(const ImageHeader& h, size_t fileBytes, std::string_view mimeType);

  int64_t pixelsLeft() const { return pixelsLeft_; }

 private:
  DecodeLimits limits_;
  MemoryBudget& memory_;
  int64_t pixelsLeft_;
};

}  // namespace kova
