#include "Memory.h"

#include <cstdlib>
#include <cstring>

#include "Log.h"

namespace Memory {

namespace {

constexpr size_t kHeader = sizeof(uint64_t);

uint8_t* HeaderOf(void* p) { return static_cast<uint8_t*>(p) - kHeader; }

}  // namespace

void* Allocate(size_t n) {
  if (n == 0 || n >= SIZE_MAX - (kHeader - 1)) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return nullptr;
  }
  auto* block = static_cast<uint8_t*>(calloc(n + kHeader, 1));
  if (block == nullptr) {
    NV_TRACE_RETURN(StatusCode::OutOfMemory);
    return nullptr;
  }
  const uint64_t size = n;
  memcpy(block, &size, kHeader);
  return block + kHeader;
}

void Free(void* p) {
  if (p != nullptr) free(HeaderOf(p));
}

size_t GetSize(const void* p) {
  uint64_t size = 0;
  memcpy(&size, static_cast<const uint8_t*>(p) - kHeader, kHeader);
  return size;
}

void* Reallocate(void* p, size_t n) {
  if (p == nullptr) return Allocate(n);
  if (n == 0 || n >= SIZE_MAX - (kHeader - 1)) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return nullptr;
  }
  const size_t old = GetSize(p);
  auto* block = static_cast<uint8_t*>(realloc(HeaderOf(p), n + kHeader));
  if (block == nullptr) {
    NV_TRACE_RETURN(StatusCode::OutOfMemory);
    return nullptr;
  }
  if (n > old) memset(block + kHeader + old, 0, n - old);
  const uint64_t size = n;
  memcpy(block, &size, kHeader);
  return block + kHeader;
}

}  // namespace Memory

namespace WriteDataCallback {

int Write(void* opaque, const char* data, size_t length) {
  auto* block = static_cast<WriteDataBlock*>(opaque);
  if (block == nullptr || data == nullptr) {
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return -1;
  }
  if (block->data == nullptr || length >= block->capacity - block->used) {
    const uint64_t grown = block->capacity + (length > 65535 ? length : 65535);
    if (grown < block->capacity) {
      NV_TRACE_RETURN(StatusCode::Overflow);
      return -1;
    }
    auto* bigger = static_cast<char*>(realloc(block->data, grown));
    if (bigger == nullptr) {
      NV_TRACE_RETURN(StatusCode::OutOfMemory);
      return -1;
    }
    block->data = bigger;
    block->capacity = grown;
  }
  if (block->capacity < length || block->used >= block->capacity ||
      block->capacity - block->used < length) {
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return -1;
  }
  memcpy(block->data + block->used, data, length);
  block->used += length;
  return 0;
}

}  // namespace WriteDataCallback
