#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velka {

// An operation's failure, carried as its text. A default-constructed Error
// means "no error", so a function can return Error{} on success and callers
// test it with `if (err)`.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  explicit operator bool() const { return message_.has_value(); }
  const std::string& message() const {
    static const std::string none;
    return message_ ? *message_ : none;
  }

  // "prefix: message", the way an error is wrapped with context.
  Error Wrap(std::string_view prefix) const {
    return Error(std::string(prefix) + ": " + message());
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::optional<std::string> message_;
};

// A value or the error that prevented it.
template <typename T>
class ErrorOr {
 public:
  ErrorOr(T value) : state_(std::move(value)) {}
  ErrorOr(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  Error error() const { return ok() ? Error{} : std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace velka
