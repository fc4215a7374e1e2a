#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace symbols {

// EndOfStream is a clean end before the first byte of a value; UnexpectedEnd an end inside one.
enum class ErrorKind { Other, EndOfStream, UnexpectedEnd, NotFound, Canceled };

// An immutable error. Wrap keeps the cause reachable (Is sees through it); Flatten keeps only its
// text, so the cause's kind is no longer recognised.
class Error {
 public:
  Error() = default;

  static Error New(std::string message, ErrorKind kind = ErrorKind::Other);
  static Error EndOfStream();
  static Error UnexpectedEnd();
  // prefix + cause's text, cause kept.
  static Error Wrap(const Error& cause, std::string_view prefix, std::string_view suffix = {});
  // prefix + cause's text, cause dropped.
  static Error Flatten(const Error& cause, std::string_view prefix, std::string_view suffix = {});

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& Message() const;
  ErrorKind Kind() const;
  // True when this error or any cause it wraps has the kind.
  bool Is(ErrorKind kind) const;
  std::optional<Error> Cause() const;

 private:
  struct Rep {
    std::string message;
    ErrorKind kind;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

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

// A byte source. Read returns 0 only at the end of the stream.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<size_t> Read(uint8_t* buffer, size_t size) = 0;
  virtual Error Close() { return {}; }
};

// Reads exactly size bytes: EndOfStream when none came, UnexpectedEnd when some did.
Error ReadFull(InputStream& in, uint8_t* buffer, size_t size);

// A stream over bytes the caller keeps alive.
class MemoryStream : public InputStream {
 public:
  explicit MemoryStream(std::string_view data) : data_(data) {}
  Result<size_t> Read(uint8_t* buffer, size_t size) override;

 private:
  std::string_view data_;
  size_t offset_ = 0;
};

}  // namespace symbols
