#pragma once

#include <cstdint>
#include <memory>

#include "Event.h"
#include "ProcessCache.h"

// Process opcodes (Event::Opcode of process events).
namespace ProcessOpcode {
constexpr uint32_t Creation = 1;
constexpr uint32_t Termination = 2;
constexpr uint32_t AlreadyRunning = 3;
constexpr uint32_t StillRunning = 4;
constexpr uint32_t Exec = 5;
constexpr uint32_t UidChange = 6;
constexpr uint32_t GidChange = 7;
constexpr uint32_t SessionIdChange = 8;
constexpr uint32_t Fork = 9;
constexpr uint32_t RemoteThread = 10;
constexpr uint32_t Unshare = 11;
constexpr uint32_t GetTask = 12;
constexpr uint32_t Io = 13;
constexpr uint32_t MemfdCreate = 14;
constexpr uint32_t Shmget = 15;
constexpr uint32_t Ptrace = 16;
constexpr uint32_t LoadModule = 17;
}  // namespace ProcessOpcode

// Completes a process event from the process's cache entry in the handle (filled by
// EnrichmentCommon::AttachCacheEntry): the event is folded into the entry, the entry is
// completed from its relatives, procfs and the container context and copied back into the
// event; a new entry is registered in the cache. AlreadyReported for a fork or exec the
// start-up scan has reported already, TheMessageIsIgnored for unshare, UnexpectedFailure for a
// null event or an opcode not handled; the event is dropped on any of them.
StatusCode EnrichProcessEvent(ProcessCache& cache, const std::shared_ptr<ProcessEvent>& event,
                              std::shared_ptr<ProcessCacheEntry>& entry);
