#pragma once

#include <map>
#include <string>

#include "RwLock.h"
#include "StatusCode.h"

// Callbacks by name that run when a list of the policy changes: one registry for the event
// filter lists, one for the trusted applications.
class ChangeRegistry {
 public:
  using Callback = StatusCode (*)();

  static ChangeRegistry& EventFilterLists();
  static ChangeRegistry& TrustedApplications();

  // InvalidParameter for an empty name or no callback; AlreadyExists keeps the first one.
  StatusCode Register(const std::string& name, Callback callback);
  StatusCode Unregister(const std::string& name);
  bool Contains(const std::string& name);
  // Calls every callback in name order, outside the lock; each failure is traced and the run
  // goes on. The result is the last failure's.
  StatusCode NotifyAll();

 private:
  RwLock lock_;
  std::map<std::string, Callback> callbacks_;
};
