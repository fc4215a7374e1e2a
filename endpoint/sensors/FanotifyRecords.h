#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include "StatusCode.h"

// One event of a fanotify read, as the kernel's metadata gives it.
struct FanotifyRecord {
  int32_t pid;
  int32_t fd;
  uint64_t mask;
};

// Walks one read of the fanotify descriptor, handing on every record with a descriptor.
// InvalidFormat for a length that is no whole number of records or a record of another version:
// the capture must then close, which lets the kernel allow what is pending.
StatusCode WalkFanotifyRecords(const char* data, ssize_t length,
                               const std::function<void(const FanotifyRecord&)>& handle);
