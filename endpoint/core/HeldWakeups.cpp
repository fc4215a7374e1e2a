#include "HeldWakeups.h"

#include <algorithm>
#include <vector>

namespace Mantice {

namespace {

struct ThreadHold {
  int depth = 0;
  std::vector<Wakeable*> pending;
};

thread_local ThreadHold threadHold;

}  // namespace

HeldWakeups::HeldWakeups() { ++threadHold.depth; }

HeldWakeups::~HeldWakeups() {
  if (--threadHold.depth == 0) Release();
}

void HeldWakeups::Release() {
  // A wake-up may push again on this thread; those wait for the next release.
  std::vector<Wakeable*> queues;
  queues.swap(threadHold.pending);
  for (Wakeable* queue : queues) queue->Notify();
  queues.clear();
  if (threadHold.pending.empty()) threadHold.pending.swap(queues);
}

bool HeldWakeups::Defer(Wakeable& queue) {
  if (threadHold.depth == 0) return false;
  if (std::find(threadHold.pending.begin(), threadHold.pending.end(), &queue) == threadHold.pending.end())
    threadHold.pending.push_back(&queue);
  return true;
}

size_t HeldWakeups::Pending() { return threadHold.pending.size(); }

}  // namespace Mantice
