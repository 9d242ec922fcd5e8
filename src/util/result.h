// Error values and results. Operations that can fail return one of these;
// exceptions stay at the boundaries of libraries that throw.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kova {

// An error is its text. A lower layer wraps it with a short context:
// Wrap("tls.Listen", err) gives "tls.Listen: cause".
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const noexcept { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

inline Error Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  return Error(std::move(text));
}

// "An error or none": empty means success.
using MaybeError = std::optional<Error>;

// A value or an error, in the spirit of std::expected (not in our compiler yet).
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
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
