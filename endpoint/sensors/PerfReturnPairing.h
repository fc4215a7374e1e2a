#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "PendingEventTable.h"
#include "PerfProbe.h"

class Event;

// Whether the event parked at a call's entry is emitted, given the call's return value.
using ReturnCompletion = bool (*)(int32_t returnValue, int32_t tid, uint32_t pid,
                                  std::shared_ptr<Event>& event);

// The return value of a return probe's record (the low 32 bits of 8-byte values); -1 when the
// record does not carry one.
int32_t ReadReturnValue(const RawRecord& record);

// A string fetch argument: the 32-bit descriptor field (offset in the low half, length with its
// NUL in the high half) read at `at` behind the first field. Empty when it points outside the
// record, is empty, or does not end in a NUL.
bool ReadDynamicString(const RawRecord& record, uint64_t at, std::string_view& text);

// Whether an entry probe's record reaches `needed` bytes past its first-field offset; traces
// why not (-37 no record or offset, -2 too short).
bool EntryRecordFits(const RawRecord& record, uint64_t needed);
// Whether a return probe's record holds its whole return value.
bool ReturnRecordFits(const RawRecord& record);

// Takes the thread's parked event and emits it when the predicate agrees.
std::shared_ptr<Event> CompleteOnReturn(PendingEventTable& table, ReturnCompletion predicate,
                                        const RawRecord& record, uint32_t pid);

// The predicate of calls that succeed with 0.
bool SucceededWithZero(int32_t returnValue, int32_t tid, uint32_t pid,
                       std::shared_ptr<Event>& event);
