#include "Error.h"

namespace trovex {

Error Error::New(std::string message, ErrorKind kind) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), kind, nullptr}));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += cause.Message();
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.Kind(), cause.rep_}));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

std::optional<Error> Error::Cause() const {
  if (!rep_ || !rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

ErrorKind Error::Kind() const { return rep_ ? rep_->kind : ErrorKind::Other; }

}  // namespace trovex
