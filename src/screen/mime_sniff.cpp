/*
 * Guesses a media type from the leading bytes of some content and checks a declared type against
 * that guess. The tests run in a fixed order and the first hit wins: markup, documents and byte
 * order marks, then images, audio, video, fonts and archives. Content that matches none of them is
 * split into text and binary by looking for control bytes. The tables are constant and no state is
 * kept between calls.
 */
#include "screen/mime_sniff.h"

#include <array>
#include <cstdint>

namespace kova {

namespace {

constexpr size_t kSniffLen = 512;

// Vertical tab (0x0B) is left out here; binaryByte counts it as binary.
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == 0x0c || b == '\r' || b == ' '; }

std::string_view skipWS(std::string_view d) {
  while (!d.empty() && isWS(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
  return d;
}

// substr stops at the end of d, so input shorter than sig compares unequal and needs no length
// check.
bool exact(std::string_view d, std::string_view sig) { return d.substr(0, sig.size()) == sig; }

// Pattern with a mask: d[i] & mask[i] == pat[i] for every i.
bool masked(std::string_view d, std::string_view mask, std::string_view pat) {
  // Keeps d[i] in range. The mask must be at least as long as pat, and pat must be zero wherever
  // the mask is zero, or nothing can match.
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag start: case-insensitive pattern then a space or ">".
bool html(std::string_view d, std::string_view pat) {
  d = skipWS(d);
  // The extra byte is the one that ends the tag. Requiring it keeps "<B" from matching "<BODY", so
  // the order of kHTML does not matter.
  if (d.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    unsigned char p = static_cast<unsigned char>(pat[i]);
    // Clearing bit 0x20 turns 'd' (0x64) into 'D' (0x44). It is done only where the pattern has a
    // capital, so "<", "!" and digits must match exactly, and letters in kHTML must be upper case.
    if (p >= 'A' && p <= 'Z') b &= 0xDF;
    if (b != p) return false;
  }
  unsigned char end = static_cast<unsigned char>(d[pat.size()]);
  return end == ' ' || end == '>';
}

bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  const auto* u = reinterpret_cast<const unsigned char*>(d.data());
  // The box size is big-endian: 00 00 00 18 is 24. As d is already cut to kSniffLen, a larger box
  // is refused below.
  uint32_t boxSize =
      static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 | static_cast<uint32_t>(u[2]) << 8 | u[3];
  if (boxSize % 4 != 0 || d.size() < boxSize) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Walks the four-byte brands inside the box. With a size of 24 it looks at offsets 8, 16 and 20,
  // and comparing three bytes accepts both "mp41" and "mp42".
  for (size_t st = 8; st + 3 <= boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, as do bytes from 0x80
// up.
bool binaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

using namespace std::string_view_literals;

constexpr std::array kHTML = {"<!DOCTYPE HTML"sv,
                              "<HTML"sv,
                              "<HEAD"sv,
                              "<SCRIPT"sv,
                              "<IFRAME"sv,
                              "<H1"sv,
                              "<DIV"sv,
                              "<FONT"sv,
                              "<TABLE"sv,
                              "<A"sv,
                              "<STYLE"sv,
                              "<TITLE"sv,
                              "<B"sv,
                              "<BODY"sv,
                              "<BR"sv,
                              "<P"sv,
                              "<!--"sv};

struct Exact {
  std::string_view sig;
  std::string_view type;
};

constexpr std::array kExact = {
    Exact{"%PDF-"sv, "application/pdf"sv},
    Exact{"%!PS-Adobe-"sv, "application/postscript"sv},
};

// The sv suffix keeps the zero bytes; a plain C string would end at the first one and leave an
// empty signature, which matches everything.
constexpr std::array kImages = {
    Exact{"\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"sv},
    Exact{"\x00\x00\x02\x00"sv, "image/vnd.microsoft.icon"sv},
    Exact{"BM"sv, "image/bmp"sv},
    Exact{"GIF87a"sv, "image/gif"sv},
    Exact{"GIF89a"sv, "image/gif"sv},
};

constexpr std::array kFontsArchives = {
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    Exact{"OTTO"sv, "font/otf"sv},
    Exact{"ttcf"sv, "font/collection"sv},
    Exact{"wOFF"sv, "font/woff"sv},
    Exact{"wOF2"sv, "font/woff2"sv},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Exact{"PK\x03\x04"sv, "application/zip"sv},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

// Skips bytes 4 to 7, the size field of a RIFF header.
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

}  // namespace

std::string DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);

  for (std::string_view pat : kHTML) {
    if (html(d, pat)) return "text/html; charset=utf-8";
  }
  if (exact(skipWS(d), "<?xml")) return "text/xml; charset=utf-8";
  for (const auto& e : kExact) {
    if (exact(d, e.sig)) return std::string(e.type);
  }
  // Byte order marks must be tested before the control byte scan, since UTF-16 text usually holds
  // zero bytes and would come out as binary.
  if (masked(d, "\xFF\xFF"sv, "\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (masked(d, "\xFF\xFF"sv, "\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (exact(d, "\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";

  for (const auto& e : kImages) {
    if (exact(d, e.sig)) return std::string(e.type);
  }
  if (masked(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
    return "image/webp";
  }
  if (exact(d, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (exact(d, "\xFF\xD8\xFF"sv)) return "image/jpeg";

  if (masked(d, kRiffMask, "FORM\x00\x00\x00\x00AIFF"sv)) return "audio/aiff";
  if (exact(d, "ID3"sv)) return "audio/mpeg";
  if (exact(d, "OggS\x00"sv)) return "application/ogg";
  if (exact(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  // The literal is split because a hex escape swallows the hex digits after it: the "A" would
  // otherwise join \x00.
  if (masked(d, kRiffMask,
             "RIFF\x00\x00\x00\x00"
             "AVI "sv))
    return "video/avi";
  if (masked(d, kRiffMask, "RIFF\x00\x00\x00\x00WAVE"sv)) return "audio/wave";
  if (mp4(d)) return "video/mp4";
  if (exact(d, "\x1A\x45\xDF\xA3"sv)) return "video/webm";

  // Embedded OpenType: "LP" at offset 34.
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  for (const auto& e : kFontsArchives) {
    if (exact(d, e.sig)) return std::string(e.type);
  }

  // Empty content skips this loop and is reported as plain text.
  for (char c : d) {
    if (binaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool detectAndValidateMimeType(std::string_view declared, std::string_view content) {
  auto canonical = [](std::string_view t) -> std::string_view {
    if (t == "image/jpeg" || t == "image/jpg" || t == "image/pjpeg") return "image/jpeg";
    return t;
  };
  std::string sniffed = DetectContentType(content);
  // Compares byte for byte, letter case and parameters included; only the JPEG aliases are folded.
  // canonical may return a view into sniffed, which therefore has to be a named string.
  return canonical(declared) == canonical(sniffed);
}

}  // namespace kova
