#include "EventRecord.h"
#include "MemoryTracker.h"

namespace RulqLib::Mem {

namespace {

uint64_t MeasureEvent(const EventRecord& event) {
  if (event.cachedTreeBytes == 0) {
    uint64_t tree = 0;
    DataElement::ByteSize(event.root, tree);
    event.cachedTreeBytes = tree;
  }
  return sizeof(EventRecord) + event.cachedTreeBytes;
}

}  // namespace

uint64_t Tracker::RetainEvent(const EventRecord* event) {
  if (event == nullptr) return 0;
  const auto found = retainedEvents.find(event);
  if (found != retainedEvents.end()) {
    if (parent != nullptr) parent->RetainEvent(event);
    found->second.references += 1;
    return found->second.bytes;
  }
  const uint64_t size = parent != nullptr ? parent->RetainEvent(event) : MeasureEvent(*event);
  retainedEvents.emplace(event, RetainedEntry{1, size});
  bytes += size;
  allocations += 1;
  return size;
}

void Tracker::ReleaseEvent(const EventRecord* event) {
  if (event == nullptr) return;
  for (Tracker* level = this; level != nullptr; level = level->parent) {
    const auto found = level->retainedEvents.find(event);
    if (found == level->retainedEvents.end()) continue;
    if (--found->second.references == 0) {
      level->bytes -= found->second.bytes;
      level->allocations -= 1;
      level->retainedEvents.erase(found);
    }
  }
}

}  // namespace RulqLib::Mem
