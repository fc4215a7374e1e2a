#pragma once

#include "StatusCode.h"
#include "Thread.h"

// "EventsQueueThread" until the enrichment lands: it drains the event queue, hands each event
// to the registered event callbacks in name order and finishes its performance entry.
namespace QueueThread {

Thread& GetThread();
StatusCode Start();
// Joins a running or finished thread and makes it startable again.
StatusCode Join();

}  // namespace QueueThread
