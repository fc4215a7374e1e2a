#include "NodeArena.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace Value {

namespace {

constexpr size_t kSmallest = 512;

}  // namespace

constinit thread_local ArenaFreeBatch* ArenaFreeBatch::current_ = nullptr;

NodeArena* NodeArena::Create(size_t firstBlock, size_t laterBlocks) {
  return new NodeArena(Rounded(std::max<size_t>(firstBlock, kSmallest)), Rounded(std::max<size_t>(laterBlocks, kSmallest)));
}

void NodeArena::Grow(size_t atLeast) {
  size_t header = Rounded(sizeof(Block));
  size_t size = std::max(nextBlock_, atLeast + header);
  void* memory = std::malloc(size);
  if (memory == nullptr) throw std::bad_alloc();
  auto* block = static_cast<Block*>(memory);
  block->next = blocks_;
  block->size = size;
  blocks_ = block;
  cursor_ = static_cast<char*>(memory) + header;
  limit_ = static_cast<char*>(memory) + size;
  nextBlock_ = laterBlocks_;
}

void NodeArena::Release() noexcept {
  uint64_t change = taken_ - kReaderHold;
  if (live_.fetch_add(change, std::memory_order_acq_rel) + change == 0) Destroy();
}

void NodeArena::Destroy() noexcept {
  for (Block* block = blocks_; block != nullptr;) {
    Block* next = block->next;
    std::free(block);
    block = next;
  }
  delete this;
}

}  // namespace Value
