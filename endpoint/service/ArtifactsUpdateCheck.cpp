#include "ArtifactsUpdateCheck.h"

#include <mutex>
#include <utility>

namespace Artifacts {

namespace {
std::mutex& HookLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
UpdateCheckHook& Hook() {
  static auto* hook = new UpdateCheckHook;
  return *hook;
}
}  // namespace

void SetUpdateCheckHook(UpdateCheckHook hook) {
  std::lock_guard<std::mutex> hold(HookLock());
  Hook() = std::move(hook);
}

CheckTime TriggerUpdateCheck() {
  UpdateCheckHook hook;
  {
    std::lock_guard<std::mutex> hold(HookLock());
    hook = Hook();
  }
  return hook ? hook() : CheckTime{};
}

}  // namespace Artifacts
