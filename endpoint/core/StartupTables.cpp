#include "StartupTables.h"

#include <atomic>

#include "Locked.h"

const std::map<int32_t, std::string>& InitSystemNames() {
  // Never destroyed: detached threads may still log the service method at exit.
  static const auto* names = new std::map<int32_t, std::string>{
      {0, "invalid"}, {1, "upstart"}, {2, "systemd"}, {3, "openrc"}};
  return *names;
}

uint64_t NextFileScoreEventId() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

namespace QuarantineTransformKey {

namespace {
LockedString& Key() {
  static auto* key = [] {
    auto* value = new LockedString;
    value->Set(kDefault);
    return value;
  }();
  return *key;
}
}  // namespace

std::string Get() { return Key().Get(); }

StatusCode Set(const std::string& key) {
  bool valid = key.size() == 7;
  for (char c : key) valid = valid && c >= 'A' && c <= 'Z';
  if (!valid) return StatusCode::InvalidInput;
  Key().Set(key);
  return StatusCode::Success;
}

}  // namespace QuarantineTransformKey
