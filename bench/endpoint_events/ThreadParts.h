#pragma once

// What the enrichment thread works with, private to one benchmark: its caches, both aggregators
// (off until configured) and what the sender filters, limits and counts with.

#include <atomic>
#include <cstdint>

#include "CallbackRegistry.h"
#include "DocumentVolumeMonitor.h"
#include "EventFilterList.h"
#include "FileObjectInMemoryCache.h"
#include "NetworkEventAggregator.h"
#include "NetworkEventEnrich.h"
#include "ProcessCache.h"
#include "ProcessEventAggregator.h"
#include "UniqueLimits.h"

struct ThreadParts {
  ProcessCache cache;
  NetworkEventEnrich network;
  FileObjectInMemoryCache files{FileObjectInMemoryCache::kDefaultCapacity};
  CallbackRegistry callbacks;
  ProcessEventAggregator processes;
  NetworkEventAggregator connections;
  DocumentVolumeMonitor volume;
  EventFilterList filters;
  UniqueLimits limits;
  std::atomic<uint32_t> sendMask{14};
};
