#pragma once

#include <cstdint>

#include "StatusCode.h"

// When the global artifacts were last updated, in whole seconds since the epoch.
namespace Cache::LastGlobalUpdate {

void Record(int64_t seconds);
// NotInitialized (traced) when no update was ever recorded; out is then left alone.
StatusCode Get(int64_t& seconds);
// Back to never recorded.
void Forget();

}  // namespace Cache::LastGlobalUpdate
