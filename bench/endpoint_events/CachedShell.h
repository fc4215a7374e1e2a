#pragma once

// A login shell as the process cache holds it, for the enrichment benchmarks.

#include <cstdint>
#include <memory>
#include <string>

#include "ProcessCacheEntry.h"

inline std::shared_ptr<ProcessCacheEntry> CachedShell(uint32_t pid, uint64_t startTicks) {
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetPid(static_cast<int32_t>(pid));
  entry->SetUniquePid("e" + std::to_string(pid));
  entry->SetProcessPath(FileSystemPath("/usr/bin/bash"));
  entry->SetProcessName(std::string("bash"));
  entry->SetArgs(TextList{"bash", "-l"});
  entry->SetCommandLine(std::string("bash -l"));
  entry->SetStartTime(startTicks);
  entry->SetRuid(0);
  entry->SetEuid(0);
  return entry;
}
