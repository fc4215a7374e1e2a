#pragma once

#include <cstdint>
#include <memory>

#include "ProcessCache.h"

// How the user who runs a process entered the host (ssh, ssm, a container runtime, a serial
// terminal, a console login, init), the process that opened the entry and, for ssh, the
// client's address.
namespace EntryEvaluation {

enum EntryType : uint32_t {
  Init = 0,
  Sshd = 1,
  Ssm = 2,
  Container = 3,
  Terminal = 4,
  Console = 5,
  Unknown = 6,
};

const char* EntryTypeName(uint32_t code);
// 6 for a name of no entry type.
uint32_t EntryTypeCode(const std::string& name);

// Writes the entry type, the entry leader pid and the ssh source address of the entry.
void Evaluate(ProcessCache& cache, ProcessEvent* process);
// The entry leader recorded by the live process of the pid, itself live; or none.
std::shared_ptr<ProcessCacheEntry> FindRelatedEntryLeader(ProcessCache& cache, uint32_t pid);

}  // namespace EntryEvaluation
