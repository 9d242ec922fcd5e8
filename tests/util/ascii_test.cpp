#include "util/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace kova {
namespace {

// Methods, field names and cookie names are made of these; a delimiter let
// through would split a name the way another parser does not.
TEST(Ascii, TokenCharsAreVisibleASCIIButTheDelimiters) {
  const std::string tchar = "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int c = 0; c < 256; ++c) {
    const bool expected = tchar.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(ascii::IsTokenChar(static_cast<char>(c)), expected) << "byte " << c;
  }
}

}  // namespace
}  // namespace kova
