#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "StatusCode.h"

// The agent's owned byte array. The storage always holds 8 zero bytes behind the data, so the
// data can be read as a C string; a sensitive buffer wipes its bytes before releasing storage.
class Buffer {
 public:
  static constexpr size_t kTail = 8;
  static constexpr uint64_t kWindowSize = 4 * 1024 * 1024;

  Buffer();
  explicit Buffer(std::string_view text);
  Buffer(const Buffer& other);
  Buffer(Buffer&& other) noexcept;
  ~Buffer();

  Buffer& operator=(const Buffer& other);
  Buffer& operator=(Buffer&& other) noexcept;

  uint8_t* GetData() { return storage_.empty() ? EnsureTail() : storage_.data(); }
  const uint8_t* GetData() const { return storage_.empty() ? kNoData : storage_.data(); }
  size_t GetSize() const { return storage_.empty() ? 0 : storage_.size() - kTail; }
  size_t GetCapacity() const { return storage_.capacity(); }
  bool HasStorage() const { return !storage_.empty(); }

  void Clear();
  void Assign(const void* data, size_t length);
  void Append(const void* data, size_t length);
  void Resize(size_t length);

  // The excerpt of at most 4 MiB around a match; points into the buffer.
  static StatusCode GetWindowAround(const std::shared_ptr<const Buffer>& buffer,
                                    uint64_t matchLength, uint64_t matchOffset,
                                    const uint8_t** windowStart, uint64_t* windowLength);

  bool sensitive = false;

 private:
  static const uint8_t kNoData[kTail];

  uint8_t* EnsureTail();
  // Makes room for a used size, wiping the old storage of a sensitive buffer when it moves.
  void Reserve(size_t used);
  void SetUsed(size_t dataLength);

  std::vector<uint8_t> storage_;
};
