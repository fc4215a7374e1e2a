#pragma once

#include <cstdint>
#include <string>

#include "Event.h"

// Events the kprobe watchers assemble over several records; the extra members are working
// state between those records and never reach a document.
class PerfProcessEvent : public ProcessEvent {
 public:
  PerfProcessEvent() : ProcessEvent(false) {}
  int32_t execDirFd = -100;
  bool execCompleted = false;
  uint64_t argsRemaining = 0;
  bool argPartial = false;
};

class PerfFileEvent : public FileEvent {
 public:
  PerfFileEvent() : FileEvent(false) {}
  std::string rawPath;
  bool created = false;
  int32_t dirFd = -100;
  int32_t fd = -1;
};

// A socket's event in the network watcher's tables.
class PerfNetworkEvent : public NetworkEvent {
 public:
  PerfNetworkEvent() : NetworkEvent(false) {}
  uint64_t listeningSocketId = 0;
  bool isListening = false;
};
