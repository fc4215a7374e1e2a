#pragma once

#include <cstring>

#include "Log.h"
#include "SystemStatus.h"

// Return a failing status with its trace line, from the call site.
#define NV_RETURN_TRACED(status)  \
  do {                            \
    const StatusCode nvStatus_ = (status); \
    NV_TRACE_CLEANUP(nvStatus_);  \
    return nvStatus_;             \
  } while (0)

// The same for a failed system call: its error number becomes the thread's system status first.
#define NV_RETURN_SYSTEM(status, error) \
  do {                                  \
    SystemStatus::Set(error);           \
    const StatusCode nvStatus_ = (status); \
    NV_TRACE_SYSTEM(nvStatus_);         \
    return nvStatus_;                   \
  } while (0)
