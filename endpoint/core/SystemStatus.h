#pragma once

#include <cstdint>

// Remembers, per thread, the error number of the last failed system or threads call, so that
// the trace line of the resulting status can name it. A fixed table: never allocates.
namespace SystemStatus {

void Set(int32_t value);
int32_t Get();
void ClearCurrentThread();

// For a child of fork that will run another program: the lock may have been held by a thread
// that no longer exists in the child.
void ResetLockAfterFork();

}  // namespace SystemStatus
