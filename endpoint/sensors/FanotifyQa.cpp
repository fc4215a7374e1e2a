#include "FanotifyQa.h"

#include <atomic>

namespace FanotifyQa {

namespace {
std::atomic<Switch> hangSyncPath{nullptr};
std::atomic<Switch> ignoreDefaults{nullptr};

bool Read(const std::atomic<Switch>& reader) {
  const Switch current = reader.load();
  return current != nullptr && current();
}
}  // namespace

void SetHangSyncPath(Switch reader) { hangSyncPath.store(reader); }
void SetIgnoreDefaults(Switch reader) { ignoreDefaults.store(reader); }
bool HangSyncPath() { return Read(hangSyncPath); }
bool IgnoreDefaults() { return Read(ignoreDefaults); }

}  // namespace FanotifyQa
