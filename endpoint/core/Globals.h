#pragma once

namespace Globals {

// For a child of fork that will run another program: fresh registry locks, and only the
// standard output, standard error and syslog handlers stay registered.
void ResetLogHandlers();

}  // namespace Globals
