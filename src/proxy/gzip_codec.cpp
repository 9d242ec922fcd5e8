/*
 * Converts bodies to and from gzip in memory with zlib. Decompression goes through a fixed chunk
 * buffer, joins concatenated members into one output and stops once a size limit would be passed.
 * Compression runs in a single call into a buffer sized beforehand.
 */
#include "proxy/gzip_codec.h"

#include <fmt/format.h>
#include <zlib.h>

#include <climits>

namespace kova {

namespace {

// Checks the magic bytes and the deflate method; 10 bytes is the fixed part of a gzip header. It
// judges both the start of the body and whatever follows a finished member.
bool validGzipHeader(std::string_view in) {
  return in.size() >= 10 && static_cast<unsigned char>(in[0]) == 0x1f && static_cast<unsigned char>(in[1]) == 0x8b &&
         in[2] == 8;
}

struct Inflater {
  z_stream zs{};
  bool ok = false;
  // Adding 16 makes zlib expect a gzip wrapper instead of a zlib one. The destructor ends the
  // stream on every return path, but only if init succeeded.
  Inflater() { ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok) inflateEnd(&zs);
  }
};

}  // namespace

Result<std::string> GunzipBody(std::string_view in, size_t maxOut, bool* tooLarge) {
  if (tooLarge != nullptr) *tooLarge = false;
  if (in.empty()) return Wrap("Reader on gzip body", Error("EOF"));
  if (!validGzipHeader(in)) return Wrap("Reader on gzip body", Error("gzip: invalid header"));

  Inflater inf;
  if (!inf.ok) return Wrap("Reader on gzip body", Error("zlib: init failed"));
  std::string out;
  char chunk[64 * 1024];
  const auto* next = reinterpret_cast<const Bytef*>(in.data());
  size_t left = in.size();
  for (;;) {
    // Concatenated members are one stream, as gzip readers treat them.
    unsigned feed = static_cast<unsigned>(std::min<size_t>(left, UINT_MAX));
    // zlib counts input in an unsigned int, so a larger body is fed in pieces of at most UINT_MAX
    // bytes.
    inf.zs.next_in = const_cast<Bytef*>(next);
    inf.zs.avail_in = feed;
    int rc;
    do {
      inf.zs.next_out = reinterpret_cast<Bytef*>(chunk);
      inf.zs.avail_out = sizeof chunk;
      rc = inflate(&inf.zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return Wrap("Read gzip body", Error(fmt::format("gzip: {}", inf.zs.msg ? inf.zs.msg : "invalid data")));
      size_t produced = sizeof chunk - inf.zs.avail_out;
      // Tested before appending, so out never grows past maxOut; exactly maxOut is allowed. With
      // maxOut 100000, a first chunk of 65536 fits and a second full one fails at 131072.
      if (out.size() + produced > maxOut) {
        if (tooLarge != nullptr) *tooLarge = true;
        return Wrap("Read gzip body", Error(fmt::format("inflated body exceeds {} bytes", maxOut)));
      }
      out.append(chunk, produced);
      if (rc == Z_BUF_ERROR && inf.zs.avail_in == 0) break;
    } while (rc != Z_STREAM_END && (inf.zs.avail_in > 0 || inf.zs.avail_out == 0));
    size_t consumed = feed - inf.zs.avail_in;
    next += consumed;
    left -= consumed;
    if (rc == Z_STREAM_END) {
      if (left == 0) return out;
      if (!validGzipHeader(std::string_view(reinterpret_cast<const char*>(next), left)))
        return out;  // trailing garbage after a complete member is ignored
      // Restarts the decoder for the next member but keeps out, so maxOut covers all members
      // together.
      inflateReset(&inf.zs);
      continue;
    }
    // Input ended before the member did: the body is truncated, and the partial output is dropped.
    if (left == 0) return Wrap("Read gzip body", Error("unexpected EOF"));
  }
}

std::string GzipBody(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // Needs the initialised stream, since the bound depends on its settings. The room lets one
  // Z_FINISH call complete; the string is then cut to the bytes written.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace kova
