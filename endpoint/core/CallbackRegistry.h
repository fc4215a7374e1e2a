#pragma once

#include <map>
#include <memory>
#include <string>

#include "Mutex.h"
#include "StatusCode.h"

class Event;

using EventCallback = void (*)(std::shared_ptr<Event>* event, void* userData);

// The consumers of enriched events, called for every event in byte order of their names.
class CallbackRegistry {
 public:
  static CallbackRegistry& Instance();

  // AlreadyExists when the name is taken; the first callback stays.
  StatusCode Register(const std::string& name, EventCallback callback, void* userData = nullptr);
  StatusCode Unregister(const std::string& name);

  // Calls every callback under the registry's lock: a callback must not register or
  // unregister, and a registration waits until the walk is done.
  void CallAll(std::shared_ptr<Event>* event);

 private:
  struct Record {
    EventCallback callback;
    void* userData;
  };

  Mutex mutex_;
  std::map<std::string, std::shared_ptr<Record>> callbacks_;
};
