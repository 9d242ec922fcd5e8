/*
 * Tables of inputs and expected types drive DetectContentType, which names a media type from the
 * leading bytes, and detectAndValidateMimeType, which accepts a declared type when it equals the
 * detected one. The second builds on the first, so a change in the signature table can also change
 * which declarations validate. Input the sniffer does not recognise ends as UTF-8 text or, with
 * binary control bytes in it, as application/octet-stream.
 */
#include "screen/mime_sniff.h"

#include <gtest/gtest.h>

namespace kova {
namespace {

using namespace std::string_literals;

TEST(MimeSniffTest, SignatureTable) {
  struct Case {
    // A std::string built with the s suffix keeps the NUL bytes inside the literal; a const char*
    // would end at the first one.
    std::string data;
    const char* want;
  };
  // The mp4 literal is split after \x18 because a hex escape takes in the hex digits that follow,
  // here the f of ftyp.
  const Case cases[] = {
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0\x01\0"s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"BM\x3A\0\0\0"s, "image/bmp"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\x01\0\x01\0"s, "image/vnd.microsoft.icon"},
      {"%PDF-1.7"s, "application/pdf"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"ID3\x03\0"s, "audio/mpeg"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"wOFF\0\x01"s, "font/woff"},
      {"  \n<!DOCTYPE html><html>"s, "text/html; charset=utf-8"},
      {"<HtMl>"s, "text/html; charset=utf-8"},
      {"<a href=x>"s, "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>"s, "text/xml; charset=utf-8"},
      {"\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
      {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"plain words\r\n"s, "text/plain; charset=utf-8"},
      {""s, "text/plain; charset=utf-8"},
      {"<?php system($_GET['c']); ?>"s, "text/plain; charset=utf-8"},
      {"\x01\x02\x03 binary"s, "application/octet-stream"},
      {"<abc>"s, "text/plain; charset=utf-8"},  // not an HTML tag start
  };
  for (const Case& c : cases)
    EXPECT_EQ(DetectContentType(c.data), c.want) << "input " << ::testing::PrintToString(c.data);
}

TEST(MimeSniffTest, OnlyTheFirst512BytesCount) {
  // With 512 letters the \x01 lands at index 512, just outside the window; with 511 it lands at
  // index 511, the last byte that counts.
  std::string text(512, 'a');
  EXPECT_EQ(DetectContentType(text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}

TEST(MimeSniffTest, ValidationTreatsJpegAliasesAsOne) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0"s;
  const std::string png = "\x89PNG\r\n\x1A\n"s;
  struct Case {
    const char* declared;
    // Brace initialisation extends the life of the temporary "hello"s strings to that of the
    // array.
    const std::string& content;
    bool want;
  };
  // Parameters are not stripped before comparing, so "image/png; x=1" fails on real PNG bytes.
  const Case cases[] = {
      {"image/jpeg", jpeg, true},
      {"image/jpg", jpeg, true},
      {"image/pjpeg", jpeg, true},
      {"image/png", png, true},
      {"image/gif", png, false},
      {"image/jpeg", png, false},
      {"image/png; x=1", png, false},
      // A relabelled upload never validates: sniffing adds the charset.
      {"text/plain", "hello"s, false},
      {"", "hello"s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(detectAndValidateMimeType(c.declared, c.content), c.want) << c.declared;
}

}  // namespace
}  // namespace kova
