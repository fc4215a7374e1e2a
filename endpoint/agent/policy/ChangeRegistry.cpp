#include "ChangeRegistry.h"

#include <vector>

#include "Log.h"
#include "TraceStatus.h"

ChangeRegistry& ChangeRegistry::EventFilterLists() {
  static ChangeRegistry registry;
  return registry;
}

ChangeRegistry& ChangeRegistry::TrustedApplications() {
  static ChangeRegistry registry;
  return registry;
}

StatusCode ChangeRegistry::Register(const std::string& name, Callback callback) {
  if (name.empty() || callback == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  WriteLocked hold(lock_);
  if (!callbacks_.emplace(name, callback).second) NV_RETURN_TRACED(StatusCode::AlreadyExists);
  return StatusCode::Success;
}

StatusCode ChangeRegistry::Unregister(const std::string& name) {
  WriteLocked hold(lock_);
  if (callbacks_.erase(name) == 0) NV_RETURN_TRACED(StatusCode::NotFound);
  return StatusCode::Success;
}

bool ChangeRegistry::Contains(const std::string& name) {
  ReadLocked hold(lock_);
  return callbacks_.count(name) != 0;
}

StatusCode ChangeRegistry::NotifyAll() {
  std::vector<Callback> callbacks;
  {
    ReadLocked hold(lock_);
    for (const auto& entry : callbacks_) callbacks.push_back(entry.second);
  }
  StatusCode last = StatusCode::Success;
  for (Callback callback : callbacks) {
    const StatusCode status = callback();
    if (status != StatusCode::Success) {
      NV_TRACE_SET(status);
      last = status;
    }
  }
  return last;
}
