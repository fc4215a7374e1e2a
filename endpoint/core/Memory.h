#pragma once

#include <cstddef>
#include <cstdint>

// Plain blocks for results handed out as bare pointers: an 8-byte header holding the block's
// size sits in front of the address the caller receives, and the bytes start out zero.
namespace Memory {

void* Allocate(size_t n);
void Free(void* p);

// Grows or shrinks a block from Allocate, keeping its header; added bytes are zero. Null on
// failure, the old block then still being valid.
void* Reallocate(void* p, size_t n);

// The size recorded in a block's header.
size_t GetSize(const void* p);

}  // namespace Memory

// A growable block that MessagePack packers write into; the owner frees data with free().
struct WriteDataBlock {
  char* data;
  uint64_t used;
  uint64_t capacity;
};

namespace WriteDataCallback {

// Has the packer write-callback signature; block is a WriteDataBlock*. 0 or -1.
int Write(void* block, const char* data, size_t length);

}  // namespace WriteDataCallback
