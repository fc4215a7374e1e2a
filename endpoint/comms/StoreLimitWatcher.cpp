#include "StoreLimitWatcher.h"

#include "Log.h"

namespace DocumentLogging {

void StoreLimitWatcher::Run() {
  while (event.Wait(waitMs) != WaitEvent::Stopped) {
    const bool over = measure_();
    const bool flagged = overLimit_.load();
    if (over == flagged) continue;
    NV_LOG(LogWarning, "Document store transitioned to %s storage limit from %s storage limit",
           over ? "over" : "not over", flagged ? "over" : "not over");
    if (reapply_) reapply_();
  }
}

}  // namespace DocumentLogging
