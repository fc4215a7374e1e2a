#pragma once

#include <string>

#include "StatusCode.h"

// What the service makes sure of before any component starts.
namespace InstallChecks {

// The install, state, cache and vault folders (made when missing, the vault only checked when
// it exists) must be root's and writable by root alone: a root-owned folder open to group or
// others is tightened with a warning; a folder of another owner refuses the start
// (NotPermitted).
StatusCode SecureFolders();

// Takes the exclusive lock of the cache folder's lock file for the rest of the process's life.
// AlreadyRunning when another process holds it.
StatusCode TakeInstanceLock();
// Gives the lock back (tests; a service keeps it until it exits).
void ReleaseInstanceLock();

}  // namespace InstallChecks
