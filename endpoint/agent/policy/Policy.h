#pragma once

#include <cstdint>

#include "StatusCode.h"

// The policy component: the reload thread that re-applies the current policy on its triggers,
// and the stop that empties the registry and refuses later applications.
namespace Policy {

StatusCode Start();
void Stop();

// Whether the stored status document says the last application could not download the user
// artifacts.
bool RetryUserArtifacts();

}  // namespace Policy
