#pragma once

#include <cstdint>

#include "plexon.h"

// What the two Plexon-based watchers share in their start.
namespace PlexonQueueStart {

// Default attributes without kprobes, with `extra` and the flags of the requested sources.
void Attributes(uint32_t requested, int32_t extra, plexon_queue_attr& attr);
// Opens the queue after the checks of a start (not running, boot epoch known, process events
// requested); false with the watcher's message.
bool Open(const char* watcher, bool running, uint32_t requested, const plexon_queue_attr& attr,
          plexon_queue& queue);
// Process always, the other sources when requested.
uint32_t Served(uint32_t requested);

}  // namespace PlexonQueueStart
