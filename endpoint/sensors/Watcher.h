#pragma once

#include <cstdint>

#include "StatusCode.h"

class EventLoop;

// The source bits of the events configuration; a bit's number is also its status entry.
namespace CaptureFlags {
constexpr uint32_t kFile = 0x2;
constexpr uint32_t kNetwork = 0x4;
constexpr uint32_t kProcess = 0x8;
constexpr uint32_t kMemory = 0x2000000;
}  // namespace CaptureFlags

enum class CaptureMode : int32_t { Invalid = 0, Auto = 1, Ebpf = 2, Kprobe = 3, Plexon = 4 };

const char* CaptureModeName(CaptureMode mode);

// A kernel event source on the loop of the event sources. Start runs while the loop thread is
// stopped; Stop may run while it dispatches and takes the loop mutex first.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The capture flags this watcher serves, 0 when it did not start.
  virtual uint32_t Start(uint32_t requested, uint32_t servedSoFar, EventLoop& loop) = 0;
  virtual StatusCode Stop(EventLoop& loop) = 0;

  // Whether a queue with the attributes of the Plexon or the bypass watcher opens here.
  static bool CanOpenPlexonQueue(uint32_t requested);
  static bool CanOpenBypassQueue(uint32_t requested);
};
