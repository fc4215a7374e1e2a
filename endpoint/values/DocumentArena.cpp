#include "DocumentArena.h"

#include "NodeArena.h"

namespace Value {

namespace {

// An event is some tens of kilobytes of values; larger documents grow in larger steps.
constexpr size_t kDocumentFirstBlock = size_t{16} << 10;
constexpr size_t kDocumentLaterBlocks = size_t{64} << 10;

}  // namespace

constinit thread_local DocumentArena* DocumentArena::current_ = nullptr;

DocumentArena::DocumentArena() noexcept {
  if (current_ == nullptr) current_ = this;
}

DocumentArena::~DocumentArena() {
  if (current_ != this) return;
  current_ = nullptr;
  if (arena_ != nullptr) arena_->Release();
}

NodeArena* DocumentArena::Arena() {
  if (arena_ == nullptr) arena_ = NodeArena::Create(kDocumentFirstBlock, kDocumentLaterBlocks);
  return arena_;
}

}  // namespace Value
