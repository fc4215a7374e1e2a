#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Shared between the files of this library only.
namespace Value {

// Memory for the values of one document, read or built. Values are placed one after another and the
// memory goes back all at once when the last of them is gone, so that a document of thousands
// of values costs a handful of allocations. Whoever fills the arena holds it
// meanwhile.
class NodeArena {
 public:
  // Blocks after the first are of `laterBlocks` bytes, so that no more than that is left unused.
  static NodeArena* Create(size_t firstBlock, size_t laterBlocks);

  // Room for one value, counted: the arena lives until each such room is given back.
  void* TakeNode(size_t size) {
    void* at = TakeBytes(size);
    ++taken_;
    return at;
  }
  void GiveBack() noexcept;
  void GiveBack(uint64_t count) noexcept {
    if (live_.fetch_sub(count, std::memory_order_acq_rel) == count) Destroy();
  }
  // Bytes that live as long as the arena, not counted.
  char* TakeBytes(size_t size) {
    size = Rounded(size);
    if (static_cast<size_t>(limit_ - cursor_) < size) Grow(size);
    char* at = cursor_;
    cursor_ += size;
    return at;
  }
  // The filler's hold ends; from here on only the values keep the arena.
  void Release() noexcept;

 private:
  struct Block {
    Block* next;
    size_t size;
  };
  NodeArena(size_t firstBlock, size_t laterBlocks) : nextBlock_(firstBlock), laterBlocks_(laterBlocks) {}
  void Grow(size_t atLeast);
  void Destroy() noexcept;

  // The reader's hold is a count no document reaches, so that values given back while the
  // arena is being filled never bring it to zero.
  static constexpr uint64_t kReaderHold = uint64_t{1} << 62;
  static constexpr size_t kAlign = 16;
  static size_t Rounded(size_t size) { return (size + kAlign - 1) & ~(kAlign - 1); }
  std::atomic<uint64_t> live_{kReaderHold};
  uint64_t taken_ = 0;
  Block* blocks_ = nullptr;
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  size_t nextBlock_;
  size_t laterBlocks_;
};

// While one lives on a thread, the values its thread frees are given back to their arena
// together when it ends, in one atomic step instead of one per value. Only the outermost counts.
class ArenaFreeBatch {
 public:
  ArenaFreeBatch() noexcept {
    if (current_ == nullptr) current_ = this;
  }
  ~ArenaFreeBatch() {
    if (current_ != this) return;
    current_ = nullptr;
    Flush();
  }
  ArenaFreeBatch(const ArenaFreeBatch&) = delete;
  ArenaFreeBatch& operator=(const ArenaFreeBatch&) = delete;

  // Whether the open batch took the value over.
  static bool Take(NodeArena* arena) noexcept {
    ArenaFreeBatch* batch = current_;
    if (batch == nullptr) return false;
    if (batch->arena_ != arena) {
      batch->Flush();
      batch->arena_ = arena;
    }
    ++batch->count_;
    return true;
  }

 private:
  void Flush() noexcept {
    if (count_ != 0) arena_->GiveBack(count_);
    count_ = 0;
  }

  static constinit thread_local ArenaFreeBatch* current_;
  NodeArena* arena_ = nullptr;
  uint64_t count_ = 0;
};

inline void NodeArena::GiveBack() noexcept {
  if (!ArenaFreeBatch::Take(this)) GiveBack(1);
}

// The allocator that places shared values in an arena.
template <typename T>
struct ArenaAllocator {
  using value_type = T;
  explicit ArenaAllocator(NodeArena* a) : arena(a) {}
  template <typename U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena) {}  // NOLINT
  T* allocate(size_t count) { return static_cast<T*>(arena->TakeNode(count * sizeof(T))); }
  void deallocate(T*, size_t) noexcept { arena->GiveBack(); }
  template <typename U>
  bool operator==(const ArenaAllocator<U>& other) const {
    return arena == other.arena;
  }
  NodeArena* arena;
};

}  // namespace Value
