#include "CaptureSettings.h"

#include "RwLock.h"

namespace CaptureSettings {
namespace {

RwLock& NamesLock() {
  static RwLock lock;
  return lock;
}
std::vector<std::string>& Names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void SetEnvironmentNames(std::vector<std::string> names) {
  WriteLocked locked(NamesLock());
  Names() = std::move(names);
}

std::vector<std::string> GetEnvironmentNames() {
  ReadLocked locked(NamesLock());
  return Names();
}

bool WithEnvironmentNames(const std::function<void(const std::vector<std::string>&)>& reader) {
  ReadLocked locked(NamesLock());
  if (Names().empty()) return false;
  reader(Names());
  return true;
}

}  // namespace CaptureSettings
