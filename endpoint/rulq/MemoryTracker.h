#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace RulqLib {
struct EventRecord;
}

namespace RulqLib::Mem {

// Bytes and blocks charged here and, through the parent chain, at every level above.
class Tracker {
 public:
  explicit Tracker(Tracker* parentIn = nullptr) : parent(parentIn) {}
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  void Add(uint64_t n) {
    for (Tracker* t = this; t != nullptr; t = t->parent) {
      t->bytes += n;
      t->allocations += 1;
    }
  }
  void Sub(uint64_t n) {
    for (Tracker* t = this; t != nullptr; t = t->parent) {
      t->bytes -= n;
      t->allocations -= 1;
    }
  }

  // Each level counts an event once however many holders below it retain it. Retain returns
  // the event's charged size; an empty event changes nothing.
  uint64_t RetainEvent(const EventRecord* event);
  void ReleaseEvent(const EventRecord* event);

  struct RetainedEntry {
    uint64_t references = 0;
    uint64_t bytes = 0;
  };

  uint64_t bytes = 0;
  int64_t allocations = 0;
  std::unordered_map<const EventRecord*, RetainedEntry> retainedEvents;
  Tracker* parent = nullptr;
};

// Charges every block it hands out, at its requested size, to one tracker for the container's
// whole life: it never propagates on assignment or swap.
template <class T>
class TrackedAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  using is_always_equal = std::false_type;

  TrackedAllocator() noexcept = default;
  explicit TrackedAllocator(Tracker* trackerIn) noexcept : tracker(trackerIn) {}
  template <class U>
  TrackedAllocator(const TrackedAllocator<U>& other) noexcept : tracker(other.tracker) {}

  T* allocate(size_t n) {
    T* block = std::allocator<T>().allocate(n);  // throws for a count too large
    if (tracker != nullptr) tracker->Add(n * sizeof(T));
    return block;
  }
  void deallocate(T* p, size_t n) noexcept {
    std::allocator<T>().deallocate(p, n);
    if (tracker != nullptr) tracker->Sub(n * sizeof(T));
  }
  TrackedAllocator select_on_container_copy_construction() const { return *this; }

  template <class U>
  bool operator==(const TrackedAllocator<U>& other) const noexcept {
    return tracker == other.tracker;
  }
  template <class U>
  bool operator!=(const TrackedAllocator<U>& other) const noexcept {
    return tracker != other.tracker;
  }

  Tracker* tracker = nullptr;
};

template <class T>
using TrackedVector = std::vector<T, TrackedAllocator<T>>;
using TrackedString = std::basic_string<char, std::char_traits<char>, TrackedAllocator<char>>;

}  // namespace RulqLib::Mem
