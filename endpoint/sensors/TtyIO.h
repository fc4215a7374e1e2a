#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "StatusCode.h"

class EventSources;

// Terminal output as process events of opcode 13: chunks are collected per process in the
// event sources and sent when a buffer grows to the per-event limit, grows old, loses its
// device to another writer, or its process exits. Times are milliseconds since boot.

// A chunk of terminal output; NotFound when the buffer vanished, the sanitiser's status when the
// text could not be read.
StatusCode AppendTtyIO(uint32_t pid, uint64_t timeMs, uint16_t major, uint16_t minor,
                       const char* text, size_t length, uint64_t truncated, uint16_t rows,
                       uint16_t columns);
// Sends and forgets the buffer of an exiting process.
void FlushTtyIOOnExit(uint32_t pid, uint64_t timeMs);
// Every buffer with force, else those older than the interval.
void FlushStaleTtyIOBuffers(bool force);
// The process whose output last reached the device "major-minor"; 0 when none did.
uint32_t GetTtyOwner(const std::string& deviceKey);
// The 5-second Cron job and its registration with the service's Cron.
void TtyIOCronHandler(void* context);
void AddTtyIOCronJob();
void RemoveTtyIOCronJob();
// The clock of the chunk times: CLOCK_BOOTTIME unless the event sources hold another.
uint64_t TtyIONowMs(const EventSources& sources);
