#include <algorithm>
#include <vector>

#include "AgentStreams.h"
#include "TraceStatus.h"

namespace AgentComms {
namespace {

struct Errors {
  RwLock lock;
  std::vector<int32_t> codes;
};

Errors& GetErrors() {
  static auto* errors = new Errors();
  return *errors;
}

}  // namespace

void SetCheckinError(int32_t code) {
  Errors& errors = GetErrors();
  WriteLocked locked(errors.lock);
  if (std::find(errors.codes.begin(), errors.codes.end(), code) != errors.codes.end()) {
    NV_LOG(LogDebug, "Agent checkin error already set: %d %s", code, StatusCode::GetName(code));
    NV_TRACE_CLEANUP(StatusCode::AlreadyExists);
    return;
  }
  errors.codes.push_back(code);
  NV_LOG(LogError, "Agent checkin errors updated: ");
  for (const int32_t each : errors.codes) NV_LOG(LogError, "  %d %s", each, StatusCode::GetName(each));
}

void UnsetCheckinError(int32_t code) {
  Errors& errors = GetErrors();
  WriteLocked locked(errors.lock);
  const auto first = std::find(errors.codes.begin(), errors.codes.end(), code);
  if (first == errors.codes.end()) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return;
  }
  errors.codes.erase(std::remove(first, errors.codes.end(), code), errors.codes.end());
  NV_LOG(LogInfo, "Unsetting checkin error: %s (%d)", StatusCode::GetName(code), code);
}

void ClearCheckinErrors() {
  Errors& errors = GetErrors();
  WriteLocked locked(errors.lock);
  for (const int32_t each : errors.codes)
    NV_LOG(LogInfo, "Clearing checkin error: %s (%d)", StatusCode::GetName(each), each);
  errors.codes.clear();
}

int32_t FirstCheckinError() {
  Errors& errors = GetErrors();
  ReadLocked locked(errors.lock);
  return errors.codes.empty() ? 0 : errors.codes.front();
}

}  // namespace AgentComms
