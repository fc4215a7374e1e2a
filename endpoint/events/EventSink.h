#pragma once

#include <cstdint>
#include <memory>

#include "DropCounter.h"
#include "Event.h"
#include "MaxQueue.h"

using EventQueueType = Mantice::MaxQueue<std::shared_ptr<Event>>;

// The queue between the event sink and the enrichment thread; its maximum is set when the
// events component starts.
EventQueueType& GetEventQueue();

// Events the queue refused (full or closed).
DropCounter& EventQueueDrops();

// The entry through which every capture path hands over a finished event: defaults applied,
// then queued, or dropped when the queue is full or stopping.
void SubmitEvent(const std::shared_ptr<Event>& event);

// Finishes and empties an assigned performance entry, then clears it.
void FinishPerformanceEntry(const std::shared_ptr<Event>& event);

// Puts the parent's unique pid and ancestry in front of the child's ancestry, at most
// MaxAncestryLength entries from the parent.
void InheritProcessAncestry(const std::shared_ptr<ProcessEvent>& child,
                            const std::shared_ptr<ProcessEvent>& parent);

// The ancestry length of the events settings ("advanced.events.process_ancestry_length").
void SetMaxAncestryLength(uint32_t length);
uint32_t GetMaxAncestryLength();
