#include "EventOptions.h"

namespace {
constinit EventOptions globalOptions;
}

void EventOptions::Reset() {
  for (RelaxedOption<bool>* option :
       {&SessionData, &ExcludeLocalNetworkEvents, &DeduplicateNetworkEvents, &AncestryInAllEvents,
        &CaptureCommandLine, &MaxHashSizeSet, &HashMd5, &HashSha1, &HashSha256}) {
    option->Set(false);
  }
  DeduplicateBelowBytes.Set(0);
  MaxHashSizeMb.Set(0);
}

EventOptions& EventOptions::Global() { return globalOptions; }
