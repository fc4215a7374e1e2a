#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace trovex {

enum class ErrorKind { Other, Canceled, DeadlineExceeded };

// An immutable error value. Wrapping keeps the cause reachable, so callers can still ask
// whether a wrapped failure was a cancellation.
class Error {
 public:
  Error() = default;

  static Error New(std::string message, ErrorKind kind = ErrorKind::Other);
  // "context: cause".
  static Error Wrap(const Error& cause, std::string_view context);

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& Message() const;
  std::optional<Error> Cause() const;
  ErrorKind Kind() const;
  bool Is(ErrorKind kind) const { return rep_ && Kind() == kind; }

 private:
  struct Rep {
    std::string message;
    ErrorKind kind;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or the error that stands in its place.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  T& operator*() { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace trovex
