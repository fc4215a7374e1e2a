#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Log.h"
#include "StatusCode.h"

// The alert code's readers of values a process record may lack: an empty one is traced, as the
// record was expected to hold it, and reads as empty.
namespace FileClassifier {

inline std::string GetOptionalString(const std::optional<std::string>& optional) {
  if (!optional) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    return std::string();
  }
  return *optional;
}

// The copy shares ownership.
template <class Pointee>
std::shared_ptr<Pointee> GetOptionalPointer(const std::optional<std::shared_ptr<Pointee>>& optional) {
  if (!optional) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    return nullptr;
  }
  return *optional;
}

}  // namespace FileClassifier
