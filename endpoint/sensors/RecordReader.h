#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Reads little-endian fields of one packed ring-buffer record by offset, never past its end.
class RecordReader {
 public:
  RecordReader(const void* data, size_t size)
      : data_(static_cast<const unsigned char*>(data)), size_(data == nullptr ? 0 : size) {}

  template <class T>
  bool Read(size_t offset, T& out) const {
    if (offset > size_ || sizeof(T) > size_ - offset) return false;
    std::memcpy(&out, data_ + offset, sizeof(T));
    return true;
  }
  // A value whose presence the caller has checked with Holds.
  template <class T>
  T At(size_t offset) const {
    T value{};
    Read(offset, value);
    return value;
  }
  bool Holds(size_t offset, size_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  const char* Bytes(size_t offset) const { return reinterpret_cast<const char*>(data_ + offset); }
  size_t Size() const { return size_; }

 private:
  const unsigned char* data_;
  size_t size_;
};

// One variable-length field of a record.
struct VarField {
  uint32_t type = 0;
  uint32_t size = 0;
  const char* data = nullptr;
  // The text of a field that ends with its NUL; false otherwise.
  bool Text(std::string& out) const {
    if (size == 0 || data[size - 1] != '\0') return false;
    out.assign(data, size - 1);
    return true;
  }
};
