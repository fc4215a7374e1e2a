#include "Error.h"

#include <execinfo.h>

namespace kelvara {
namespace {

std::string CallStack() {
  void* frames[48];
  int n = backtrace(frames, 48);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  for (int i = 1; i < n; ++i) {
    out += "\n\t";
    out += names ? names[i] : "?";
  }
  free(names);
  return out;
}

}  // namespace

Err MakeError(std::string text) { return std::make_shared<TextError>(std::move(text)); }

const Err ReasonMissingField = MakeError("missing field");
const Err ReasonParsingDisabled = MakeError("parsing dynamic configs is disabled");
const Err ReasonCyclicReference = MakeError("cyclic reference detected");
const Err ReasonValidatorRegistered = MakeError("validator already registered");
const Err ReasonTypeMismatch = MakeError("type mismatch");
const Err ReasonKeyNotString = MakeError("key must be a string");
const Err ReasonPointerRequired = MakeError("pointer required for unpacking configurations");
const Err ReasonArraySizeMismatch = MakeError("Array size mismatch");
const Err ReasonExpectedObject = MakeError("expected object");
const Err ReasonNilConfig = MakeError("config is nil");
const Err ReasonNilValue = MakeError("nil value is invalid");
const Err ReasonDuplicateKey = MakeError("duplicate key");
const Err ReasonIntegerOverflow = MakeError("integer overflow");
const Err ReasonNegativeValue = MakeError("negative value");
const Err ReasonZeroValue = MakeError("zero value");
const Err ReasonRequiredMissing = MakeError("missing required field");
const Err ReasonEmptyArray = MakeError("empty array");
const Err ReasonEmptyMap = MakeError("empty map");
const Err ReasonRegexNotSet = MakeError("regex value is not set");
const Err ReasonStringNotSet = MakeError("string value is not set");
const Err ClassConfiguration = MakeError("Configuration error");
const Err ClassImplementation = MakeError("Implementation error");

std::string Error::Message() const {
  if (!message_.empty()) return message_;
  return reason_ ? reason_->Text() : std::string();
}

std::string Error::Text() const {
  if (class_ == ClassImplementation) return Message() + "\nTrace:" + trace_ + "\n";
  return Message();
}

bool Error::IsCritical() const { return class_ == ClassImplementation; }

const Error* AsError(const Err& err) { return dynamic_cast<const Error*>(err.get()); }

Err ReasonOf(const Err& err) {
  const Error* e = AsError(err);
  return e ? e->Reason() : err;
}

std::string messageMeta(const std::string& message, const MetaPtr& meta) {
  if (meta && !meta->Source.empty()) return message + " (source:'" + meta->Source + "')";
  return message;
}

std::string messagePath(const Err& reason, const MetaPtr& meta, const std::string& message,
                        const std::string& path) {
  std::string where = path.empty() ? std::string("config") : "'" + path + "'";
  std::string text = message.empty() && reason ? reason->Text() : message;
  return messageMeta(text + " accessing " + where, meta);
}

Err raiseErr(Err reason, std::string message) {
  return std::make_shared<Error>(std::move(reason), ClassConfiguration, std::move(message), "");
}

Err raisePathErr(Err reason, const MetaPtr& meta, const std::string& message, const std::string& path) {
  std::string text = messagePath(reason, meta, message, path);
  return std::make_shared<Error>(std::move(reason), ClassConfiguration, std::move(text), path);
}

Err raiseCritical(Err reason, std::string message) {
  if (message.empty() && reason) message = reason->Text();
  if (!message.empty()) message = "(assert) " + message;
  return std::make_shared<Error>(std::move(reason), ClassImplementation, std::move(message), "",
                                 CallStack());
}

bool isCyclicError(const Err& err) {
  const Error* e = AsError(err);
  return e && e->Reason() == ReasonCyclicReference;
}

bool isMissingError(const Err& err) {
  const Error* e = AsError(err);
  return e && e->Reason() == ReasonMissingField;
}

bool criticalResolveError(const Err& err) {
  return err && !isCyclicError(err) && !isMissingError(err);
}

}  // namespace kelvara
