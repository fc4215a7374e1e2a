#include "CallbackRegistry.h"

#include "Log.h"

CallbackRegistry& CallbackRegistry::Instance() {
  static CallbackRegistry* registry = new CallbackRegistry();
  return *registry;
}

StatusCode CallbackRegistry::Register(const std::string& name, EventCallback callback,
                                      void* userData) {
  ScopedLock locked(mutex_);
  if (!callbacks_.emplace(name, std::make_shared<Record>(Record{callback, userData})).second) {
    NV_TRACE_RETURN(StatusCode::AlreadyExists);
    return StatusCode::AlreadyExists;
  }
  return StatusCode::Success;
}

StatusCode CallbackRegistry::Unregister(const std::string& name) {
  ScopedLock locked(mutex_);
  if (callbacks_.erase(name) == 0) {
    NV_TRACE_RETURN(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  return StatusCode::Success;
}

void CallbackRegistry::CallAll(std::shared_ptr<Event>* event) {
  ScopedLock locked(mutex_);
  for (const auto& [name, entry] : callbacks_) {
    const std::shared_ptr<Record> record = entry;
    if (record && record->callback) record->callback(event, record->userData);
  }
}
