#include "Globals.h"

#include "Log.h"
#include "LogHandlers.h"

namespace Globals {

void ResetLogHandlers() {
  Log::ResetAfterFork(&Logging::IsConsoleOrSyslogHandler);
  NV_LOG(LogTrace, "Reset log handlers");
}

}  // namespace Globals
