#include "SystemStatus.h"

#include <pthread.h>
#include <unistd.h>

#include <ctime>

namespace {

constexpr int kSlotCount = 200;

struct Slot {
  int32_t threadId;
  uint32_t inUse;
  int32_t value;
  int64_t time;
};

struct Table {
  pthread_mutex_t lock;
  Slot slots[kSlotCount];
};

void InitRecursive(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// Never destroyed: threads may still record errors while static destructors run.
Table& GetTable() {
  static Table* table = [] {
    auto* t = new Table{};
    InitRecursive(&t->lock);
    return t;
  }();
  return *table;
}

class Locked {
 public:
  explicit Locked(Table& table) : table_(table) { pthread_mutex_lock(&table_.lock); }
  ~Locked() { pthread_mutex_unlock(&table_.lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Table& table_;
};

}  // namespace

namespace SystemStatus {

void Set(int32_t value) {
  const int32_t self = static_cast<int32_t>(gettid());
  const int64_t now = static_cast<int64_t>(time(nullptr));
  Table& table = GetTable();
  Locked locked(table);

  // Reuse our own slot; otherwise the last free slot, or the one recorded longest ago.
  int candidate = 0;
  int64_t bestTime = now;
  for (int i = 0; i < kSlotCount; ++i) {
    Slot& slot = table.slots[i];
    if (!slot.inUse || slot.time <= bestTime) {
      candidate = i;
      bestTime = slot.inUse ? slot.time : 0;
    }
    if (slot.threadId == self) {
      slot.inUse = 1;
      slot.value = value;
      slot.time = now;
      return;
    }
  }
  Slot& slot = table.slots[candidate];
  slot.inUse = 1;
  slot.value = value;
  slot.time = now;
  slot.threadId = self;
}

int32_t Get() {
  const int32_t self = static_cast<int32_t>(gettid());
  Table& table = GetTable();
  Locked locked(table);
  for (const Slot& slot : table.slots) {
    if (slot.threadId == self && slot.inUse) return slot.value;
  }
  return 0;
}

void ClearCurrentThread() {
  const int32_t self = static_cast<int32_t>(gettid());
  Table& table = GetTable();
  Locked locked(table);
  for (Slot& slot : table.slots) {
    if (slot.threadId == self) {
      slot.inUse = 0;
      slot.time = 0;
      return;
    }
  }
}

void ResetLockAfterFork() { InitRecursive(&GetTable().lock); }

}  // namespace SystemStatus
