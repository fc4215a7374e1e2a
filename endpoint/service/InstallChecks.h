#pragma once

#include <string>

#include "StatusCode.h"

// What the service makes sure of before any component starts.
namespace InstallChecks {

// Every folder from "/" down to the install folder must be root's, opened without following a
// link, and writable by group or others only when sticky (NotPermitted, InvalidFile for a link,
// nothing touched). Below it, the state, cache and vault folders (made when missing, the vault
// only checked when it exists) are opened relative to the checked folder: a root-owned one open
// to group or others is tightened with a warning; one of another owner refuses the start.
StatusCode SecureFolders();

// Takes the exclusive lock of the cache folder's lock file for the rest of the process's life.
// AlreadyRunning when another process holds it.
StatusCode TakeInstanceLock();
// Gives the lock back (tests; a service keeps it until it exits).
void ReleaseInstanceLock();

}  // namespace InstallChecks
