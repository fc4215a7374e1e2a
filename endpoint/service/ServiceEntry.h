#pragma once

#include <cstdint>

#include "StatusCode.h"

class ArtifactManager;

namespace Entry {

// The service: the body of the command "run". Starts the periodic jobs and the components,
// waits for the stop request and shuts down; the result becomes the exit status.
StatusCode RunService();

// Cron job: warns when the wall clock went backwards and notes big jumps forward.
void CheckClockJump(void* context);

// Adopts the package version of the management agent beside the service when it is a build of
// the preceding patch release.
void GetAgentPackageVersion();

// What the artifact manager of the service reads of the rest of it: the roll-out's health
// telemetry and the QA test mode.
void ConnectArtifactManager(ArtifactManager& manager);

}  // namespace Entry

namespace UserGroupCacheCronJob {

// Cron job: rebuilds the user and group snapshot.
void Run(void* context);

}  // namespace UserGroupCacheCronJob
