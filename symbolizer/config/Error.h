#pragma once

#include <memory>
#include <string>

namespace kelvara {

// Every failure is an immutable error value; null means success. Reasons and classes are
// process-wide constants compared by identity.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
};
using Err = std::shared_ptr<const ErrorValue>;

// An error of some other origin (a reader, a validator, a hook): nothing but its text.
class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};
Err MakeError(std::string text);

class Error : public ErrorValue {
 public:
  Error(Err reason, Err cls, std::string message, std::string path, std::string trace = {})
      : reason_(std::move(reason)), class_(std::move(cls)), message_(std::move(message)),
        path_(std::move(path)), trace_(std::move(trace)) {}
  std::string Text() const override;
  const Err& Class() const { return class_; }
  std::string Message() const;
  const std::string& Path() const { return path_; }
  const Err& Reason() const { return reason_; }
  const std::string& Trace() const { return trace_; }
  bool IsCritical() const;

 private:
  Err reason_, class_;
  std::string message_, path_, trace_;
};

// The Reason of an Error, or the error itself when it is of another origin.
Err ReasonOf(const Err& err);
const Error* AsError(const Err& err);

extern const Err ReasonMissingField;
extern const Err ReasonParsingDisabled;
extern const Err ReasonCyclicReference;
extern const Err ReasonValidatorRegistered;
extern const Err ReasonTypeMismatch;
extern const Err ReasonKeyNotString;
extern const Err ReasonPointerRequired;
extern const Err ReasonArraySizeMismatch;
extern const Err ReasonExpectedObject;
extern const Err ReasonNilConfig;
extern const Err ReasonNilValue;
extern const Err ReasonDuplicateKey;
extern const Err ReasonIntegerOverflow;
extern const Err ReasonNegativeValue;
extern const Err ReasonZeroValue;
extern const Err ReasonRequiredMissing;
extern const Err ReasonEmptyArray;
extern const Err ReasonEmptyMap;
extern const Err ReasonRegexNotSet;
extern const Err ReasonStringNotSet;
extern const Err ClassConfiguration;
extern const Err ClassImplementation;

struct Meta {
  std::string Source;
};
using MetaPtr = std::shared_ptr<const Meta>;

std::string messagePath(const Err& reason, const MetaPtr& meta, const std::string& message,
                        const std::string& path);
std::string messageMeta(const std::string& message, const MetaPtr& meta);

Err raiseErr(Err reason, std::string message);
Err raisePathErr(Err reason, const MetaPtr& meta, const std::string& message, const std::string& path);
Err raiseCritical(Err reason, std::string message);
inline Err raiseNil(Err reason) { return raiseCritical(std::move(reason), {}); }
inline Err raisePointerRequired() { return raiseCritical(ReasonPointerRequired, {}); }

bool isCyclicError(const Err& err);
bool isMissingError(const Err& err);
bool criticalResolveError(const Err& err);

}  // namespace kelvara
