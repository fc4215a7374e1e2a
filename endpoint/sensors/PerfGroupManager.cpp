#include "PerfGroupManager.h"

#include "Log.h"

uint32_t PerfGroupManager::Start(uint32_t, uint32_t, EventLoop&) {
  NV_LOG(LogWarning, "kprobe capture is not available in this agent");
  return 0;
}

StatusCode PerfGroupManager::Stop(EventLoop&) { return StatusCode::Success; }
