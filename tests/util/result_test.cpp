#include "util/result.h"

#include <gtest/gtest.h>

namespace kova {
namespace {

// A decision reads the code, which survives every layer's context; the text
// is free to change.
TEST(ErrorCodes, WrappingKeepsTheCode) {
  const Error gone(ErrorCode::ClientGone, "context canceled");
  const Error wrapped = Wrap("ModifyResponseBody", Wrap("Read body", gone));
  EXPECT_TRUE(wrapped.is(ErrorCode::ClientGone));
  EXPECT_EQ(wrapped.text(), "ModifyResponseBody: Read body: context canceled");
  // The same words without the code decide nothing.
  EXPECT_TRUE(Error("context canceled").is(ErrorCode::Failed));
  const MaybeError none = std::nullopt, some = wrapped;
  EXPECT_FALSE(none);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->code(), ErrorCode::ClientGone);
  const Result<int> failed = Wrap("x", Error(ErrorCode::BackendBusy, "busy"));
  EXPECT_TRUE(!failed && failed.error().is(ErrorCode::BackendBusy));
}

}  // namespace
}  // namespace kova
