#pragma once

#include "Event.h"

// The first enrichment step of process and network events: the classification fields of the
// event document, derived from the opcode. Each event is updated once; the lists are not
// searched for what they already hold.
namespace EventUpdater {

void UpdateProcessEvent(ProcessEvent* event);
void UpdateNetworkEvent(NetworkEvent* event);

}  // namespace EventUpdater
