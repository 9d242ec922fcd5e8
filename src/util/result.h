// Error values and results. Operations that can fail return one of these;
// exceptions stay at the boundaries of libraries that throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kova {

// What a caller decides on: the kinds of failure that lead somewhere other
// than "it failed". The text is for people, and is never compared.
enum class ErrorCode : uint8_t {
  Failed,         // anything else
  ClientGone,     // the client went away: nothing is to be answered
  BackendBusy,    // every connection to the backend stayed taken
  MemoryRefused,  // no allowance to hold what was to be read
  NotFound,       // nothing is served for the name asked for
};

// An error: its code and its text. A lower layer wraps it with a short
// context, keeping the code: Wrap("tls.Listen", err) gives "tls.Listen: cause".
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}
  ErrorCode code() const noexcept { return code_; }
  bool is(ErrorCode c) const noexcept { return code_ == c; }
  const std::string& text() const noexcept { return text_; }
  bool operator==(const Error&) const = default;

 private:
  ErrorCode code_ = ErrorCode::Failed;
  std::string text_;
};

inline Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  return Error(cause.code(), std::move(text));
}

// "An error or none": empty means success. A result no caller looks at is
// a failure nobody hears of, so dropping one is a compile error.
class [[nodiscard]] MaybeError : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
  MaybeError(const std::optional<Error>& e) : std::optional<Error>(e) {}        // NOLINT: implicit by design
  MaybeError(std::optional<Error>&& e) : std::optional<Error>(std::move(e)) {}  // NOLINT
};

// A value or an error, in the spirit of std::expected (not in our compiler yet).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kova
