#include "Error.h"

#include <algorithm>
#include <cstring>

namespace symbols {

Error Error::New(std::string message, ErrorKind kind) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), kind, nullptr}));
}

Error Error::EndOfStream() { return New("EOF", ErrorKind::EndOfStream); }
Error Error::UnexpectedEnd() { return New("unexpected EOF", ErrorKind::UnexpectedEnd); }

Error Error::Wrap(const Error& cause, std::string_view prefix, std::string_view suffix) {
  std::string text(prefix);
  text += cause.Message();
  text += suffix;
  return Error(std::make_shared<const Rep>(Rep{std::move(text), ErrorKind::Other, cause.rep_}));
}

Error Error::Flatten(const Error& cause, std::string_view prefix, std::string_view suffix) {
  std::string text(prefix);
  text += cause.Message();
  text += suffix;
  return New(std::move(text));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

ErrorKind Error::Kind() const { return rep_ ? rep_->kind : ErrorKind::Other; }

bool Error::Is(ErrorKind kind) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->kind == kind) return true;
  }
  return false;
}

std::optional<Error> Error::Cause() const {
  if (!rep_ || !rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

Error ReadFull(InputStream& in, uint8_t* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    auto n = in.Read(buffer + got, size - got);
    if (!n.ok()) return n.error();
    if (*n == 0) return got == 0 ? Error::EndOfStream() : Error::UnexpectedEnd();
    got += *n;
  }
  return {};
}

Result<size_t> MemoryStream::Read(uint8_t* buffer, size_t size) {
  size_t n = std::min(size, data_.size() - offset_);
  if (n > 0) std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace symbols
