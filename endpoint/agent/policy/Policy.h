#pragma once

#include <cstdint>

#include "StatusCode.h"

// The policy component: the reload thread that re-applies the current policy on its triggers,
// and the stop that empties the registry and refuses later applications.
namespace Policy {

StatusCode Start();
void Stop();
// A stop request: ends the downloads in flight and refuses later applications, so that a stop
// does not wait on an application (the start's first one runs on the thread that stops).
void CancelForStop();

// Whether the stored status document says the last application could not download the user
// artifacts.
bool RetryUserArtifacts();

}  // namespace Policy
