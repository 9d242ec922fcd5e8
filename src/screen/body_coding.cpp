/*
 * Undoes the Content-Encoding of a request body in memory, under a size limit and a caller's
 * memory allowance. DecodeRequestBody is the entry for a whole request: it has RequestCoding
 * reduce the headers to one coding, passes the body to DecodeBody, and on success rewrites body
 * and headers to match. DecodeBody picks the zlib or the brotli loop, and both loops ask
 * refusedGrowth before adding each chunk. Failures travel as a Decoded with a status and a detail
 * text, and the request keeps its body and headers when decoding fails.
 */
#include "screen/body_coding.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include "screen/checks.h"

namespace kova {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Coding named(std::string_view name) {
  if (EqualFold(name, "gzip") || EqualFold(name, "x-gzip")) return Coding::Gzip;
  if (EqualFold(name, "deflate")) return Coding::Deflate;
  if (EqualFold(name, "br")) return Coding::Brotli;
  if (EqualFold(name, "identity")) return Coding::Identity;
  return Coding::Unsupported;
}

// The body stays empty here, so output decoded before a failure is dropped and never handed on.
Decoded failed(DecodeStatus status, std::string detail) {
  Decoded d;
  d.status = status;
  d.detail = std::move(detail);
  return d;
}

// One zlib stream (gzip members one after another when gzip), inflated in
// steps of a fixed size so the limit is checked before memory is taken.
// Whether the body may grow to total bytes: within the limit, and with room
// from the caller's allowance.
std::optional<Decoded> refusedGrowth(size_t total, size_t maxOut, const ReserveRoom& reserve) {
  // total is the whole size after the next chunk, not the increment, and reserve may be asked for
  // the same total again when a step produced nothing. The limit comes first, so reserve never
  // sees a total above maxOut.
  if (total > maxOut) return failed(DecodeStatus::TooLarge, fmt::format("decodes to more than {} bytes", maxOut));
  if (reserve && !reserve(total))
    return failed(DecodeStatus::NoMemory, fmt::format("no memory for {} decoded bytes", total));
  return std::nullopt;
}

// windowBits selects the wrapper zlib expects; members lets another stream follow the first.
// d.body runs on across members, so maxOut bounds their sum.
Decoded inflateBody(std::string_view in, int windowBits, bool members, size_t maxOut, const ReserveRoom& reserve) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return failed(DecodeStatus::Corrupt, "zlib: init failed");
  // Frees zlib's state on every return below; it is declared after zs so that it runs while zs
  // still exists.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  Decoded d;
  char chunk[64 * 1024];
  size_t offset = 0;
  for (;;) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + offset));
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size() - offset, UINT_MAX));
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
        return failed(DecodeStatus::Corrupt, fmt::format("zlib: {}", zs.msg != nullptr ? zs.msg : "invalid data"));
      const size_t produced = sizeof chunk - zs.avail_out;
      // With maxOut 100000, a first full chunk gives 65536 and passes; a second would give 131072
      // and is refused before it is appended.
      if (auto refused = refusedGrowth(d.body.size() + produced, maxOut, reserve)) return std::move(*refused);
      d.body.append(chunk, produced);
      // A truncated stream can return Z_OK for its last bytes; only the next call, with no input
      // left, reports Z_BUF_ERROR. Empty input ends here too.
      if (rc == Z_BUF_ERROR) {
        // No progress is possible: the input ran out before the stream ended.
        if (zs.avail_in == 0) return failed(DecodeStatus::Corrupt, "zlib: data cut short");
      }
    }
    // avail_in is what the finished stream left unread: if a member takes 30 of 50 bytes, 20
    // remain and the next one starts at offset 30.
    offset = in.size() - zs.avail_in;
    if (offset == in.size()) return d;
    if (!members) return failed(DecodeStatus::Corrupt, "bytes after the end of the compressed data");
    if (inflateReset(&zs) != Z_OK) return failed(DecodeStatus::Corrupt, "zlib: reset failed");
  }
}

Decoded brotliBody(std::string_view in, size_t maxOut, const ReserveRoom& reserve) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return failed(DecodeStatus::Corrupt, "brotli: init failed");
  const std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> guard(st, BrotliDecoderDestroyInstance);
  Decoded d;
  const auto* next = reinterpret_cast<const uint8_t*>(in.data());
  size_t left = in.size();
  uint8_t chunk[64 * 1024];
  for (;;) {
    uint8_t* out = chunk;
    size_t room = sizeof chunk;
    // The decoder advances next and left itself, so they carry over between rounds, while out and
    // room start afresh on chunk.
    const BrotliDecoderResult rc = BrotliDecoderDecompressStream(st, &left, &next, &room, &out, nullptr);
    const size_t produced = sizeof chunk - room;
    if (auto refused = refusedGrowth(d.body.size() + produced, maxOut, reserve)) return std::move(*refused);
    // Appended before rc is examined, because the call that reports success may also deliver the
    // last bytes.
    d.body.append(reinterpret_cast<const char*>(chunk), produced);
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (left != 0) return failed(DecodeStatus::Corrupt, "bytes after the end of the compressed data");
        return d;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The first call was already given the whole input, so a wish for more means the stream is
        // incomplete.
        return failed(DecodeStatus::Corrupt, "brotli: data cut short");
      case BROTLI_DECODER_RESULT_ERROR:
        return failed(DecodeStatus::Corrupt,
                      fmt::format("brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st))));
    }
  }
}

}  // namespace

// Codings are counted over all Content-Encoding fields together. "gzip, identity" gives Gzip,
// while "gzip, br" or gzip named twice counts 2 and gives Unsupported, since only one layer is
// undone.
Coding RequestCoding(const Headers& h) {
  Coding found = Coding::Identity;
  size_t codings = 0;
  for (const Headers::Field& f : h.fields()) {
    if (!EqualFold(f.name, "Content-Encoding")) continue;
    std::string_view list = f.value;
    for (;;) {
      const size_t comma = list.find(',');
      const std::string_view member = trimmed(list.substr(0, comma));
      if (!member.empty()) {
        const Coding c = named(member);
        if (c == Coding::Unsupported) return Coding::Unsupported;
        if (c != Coding::Identity) {
          found = c;
          ++codings;
        }
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return codings > 1 ? Coding::Unsupported : found;
}

Decoded DecodeBody(Coding coding, std::string_view in, size_t maxOut, const ReserveRoom& reserve) {
  switch (coding) {
    case Coding::Identity:
      if (in.size() > maxOut) return failed(DecodeStatus::TooLarge, fmt::format("more than {} bytes", maxOut));
      return Decoded{DecodeStatus::Done, std::string(in), {}};
    case Coding::Gzip:
      // Adding 16 makes zlib expect a gzip header and trailer.
      return inflateBody(in, 16 + MAX_WBITS, true, maxOut, reserve);
    case Coding::Deflate: {
      // RFC 9110 deflate is the zlib format; a raw stream, which some
      // clients send under that name, has no zlib header to be read.
      const bool zlibHeader = in.size() >= 2 && (static_cast<unsigned char>(in[0]) & 0x0f) == 8 &&
                              ((static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1])) % 31 == 0;
      // For 0x78 0x9C the low nibble is 8 and 0x789C = 30876 = 31 * 996, so it reads as zlib.
      // Negative bits select a raw stream.
      return inflateBody(in, zlibHeader ? MAX_WBITS : -MAX_WBITS, false, maxOut, reserve);
    }
    case Coding::Brotli:
      return brotliBody(in, maxOut, reserve);
    case Coding::Unsupported:
      break;
  }
  return failed(DecodeStatus::Corrupt, "unsupported coding");
}

BodyCodingOutcome DecodeRequestBody(Request& r, size_t maxDecoded, std::string* detail, const ReserveRoom& reserve) {
  if (!r.Header.Has("Content-Encoding")) return BodyCodingOutcome::Plain;
  const Coding coding = RequestCoding(r.Header);
  if (coding == Coding::Unsupported) {
    if (detail != nullptr) *detail = fmt::format("Content-Encoding {}", r.Header.Get("Content-Encoding"));
    return BodyCodingOutcome::Unsupported;
  }
  // Nothing to decode: a coding named over no body, or identity alone.
  if (coding == Coding::Identity || (r.BodyRead && r.Body.empty()) || r.ContentLength == 0) {
    // Without this exit an empty body labelled gzip would fail as cut short.
    r.Header.Del("Content-Encoding");
    return BodyCodingOutcome::Plain;
  }
  if (!r.BodyRead) return BodyCodingOutcome::Plain;  // too large to hold: refused unread
  Decoded d = DecodeBody(coding, r.Body, maxDecoded, reserve);
  if (d.status != DecodeStatus::Done) {
    if (detail != nullptr) *detail = std::move(d.detail);
    switch (d.status) {
      case DecodeStatus::TooLarge:
        return BodyCodingOutcome::TooLarge;
      case DecodeStatus::NoMemory:
        return BodyCodingOutcome::NoMemory;
      default:
        return BodyCodingOutcome::Corrupt;
    }
  }
  r.Body = std::move(d.body);
  // Body, length and headers change together; a Content-Encoding left behind would have a later
  // reader decode plain bytes.
  r.Header.Del("Content-Encoding");
  r.ContentLength = static_cast<int64_t>(r.Body.size());
  r.Header.Set("Content-Length", std::to_string(r.Body.size()));
  return BodyCodingOutcome::Decoded;
}

}  // namespace kova
