#pragma once

#include "Watcher.h"

// Capture mode "kprobe": this agent has no kprobe capture, so the group starts nothing and
// serves no source.
class PerfGroupManager : public Watcher {
 public:
  uint32_t Start(uint32_t requested, uint32_t servedSoFar, EventLoop& loop) override;
  StatusCode Stop(EventLoop& loop) override;
};
