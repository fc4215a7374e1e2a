#include "Buffer.h"

#include <cstring>

#include "Log.h"

const uint8_t Buffer::kNoData[Buffer::kTail] = {};

Buffer::Buffer() : storage_(kTail, 0) {}

Buffer::Buffer(std::string_view text) {
  storage_.reserve(text.size() + kTail);
  storage_.assign(text.begin(), text.end());
  storage_.resize(text.size() + kTail, 0);
}

Buffer::Buffer(const Buffer& other) : Buffer() { *this = other; }

Buffer::Buffer(Buffer&& other) noexcept
    : sensitive(other.sensitive), storage_(std::move(other.storage_)) {
  other.storage_.clear();
  other.sensitive = false;
}

Buffer::~Buffer() {
  if (sensitive) Clear();
}

Buffer& Buffer::operator=(const Buffer& other) {
  if (this == &other) return *this;
  sensitive = sensitive || other.sensitive;
  Assign(other.GetData(), other.GetSize());
  sensitive = other.sensitive;
  return *this;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this == &other) return *this;
  if (sensitive && !storage_.empty()) explicit_bzero(storage_.data(), storage_.size());
  storage_ = std::move(other.storage_);
  sensitive = other.sensitive;
  other.storage_.clear();
  other.sensitive = false;
  return *this;
}

uint8_t* Buffer::EnsureTail() {
  storage_.assign(kTail, 0);
  return storage_.data();
}

void Buffer::Reserve(size_t used) {
  if (used <= storage_.capacity()) return;
  const size_t wanted = used > 2 * storage_.capacity() ? used : 2 * storage_.capacity();
  if (!sensitive || storage_.empty()) {
    storage_.reserve(wanted);
    return;
  }
  std::vector<uint8_t> moved;
  moved.reserve(wanted);
  moved.assign(storage_.begin(), storage_.end());
  explicit_bzero(storage_.data(), storage_.size());
  storage_.swap(moved);
}

void Buffer::SetUsed(size_t dataLength) {
  Reserve(dataLength + kTail);
  storage_.resize(dataLength + kTail, 0);
  memset(storage_.data() + dataLength, 0, kTail);
}

void Buffer::Clear() {
  if (!storage_.empty()) explicit_bzero(storage_.data(), storage_.size());
  storage_.resize(kTail, 0);
}

void Buffer::Assign(const void* data, size_t length) {
  if (data == nullptr) {
    Reserve(length + kTail);
    storage_.assign(length + kTail, 0);
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return;
  }
  const auto* source = static_cast<const uint8_t*>(data);
  const bool inside = !storage_.empty() && source >= storage_.data() &&
                      source < storage_.data() + GetSize();
  if (inside) {
    // memmove handles the overlap without a second array: the source lies within our data,
    // which is at least as long as the part being kept.
    memmove(storage_.data(), source, length);
    SetUsed(length);
    return;
  }
  Reserve(length + kTail);
  storage_.resize(length + kTail);
  if (length != 0) memcpy(storage_.data(), source, length);
  memset(storage_.data() + length, 0, kTail);
}

void Buffer::Append(const void* data, size_t length) {
  if (data == nullptr) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return;
  }
  if (length == 0) return;
  const size_t old = GetSize();
  const auto* source = static_cast<const uint8_t*>(data);
  const bool inside =
      !storage_.empty() && source >= storage_.data() && source < storage_.data() + old;
  if (inside) {
    const size_t offset = static_cast<size_t>(source - storage_.data());
    SetUsed(old + length);
    memmove(storage_.data() + old, storage_.data() + offset, length);
  } else {
    SetUsed(old + length);
    memcpy(storage_.data() + old, source, length);
  }
  memset(storage_.data() + old + length, 0, kTail);
}

void Buffer::Resize(size_t length) {
  const size_t old = GetSize();
  SetUsed(length);
  if (length > old) memset(storage_.data() + old, 0, length - old);
}

StatusCode Buffer::GetWindowAround(const std::shared_ptr<const Buffer>& buffer,
                                   uint64_t matchLength, uint64_t matchOffset,
                                   const uint8_t** windowStart, uint64_t* windowLength) {
  if (!buffer || !buffer->HasStorage() || windowStart == nullptr || windowLength == nullptr) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  const uint64_t size = buffer->GetSize();
  const uint64_t length = matchLength;
  const uint64_t offset = matchOffset;
  if (size == 0 || length == 0 || offset > size || length > size - offset) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  const uint64_t window = kWindowSize;
  uint64_t start = 0;
  uint64_t count = 0;
  if (length >= window) {
    start = offset;
    count = window;
  } else {
    const uint64_t margin = (window - length) / 2;
    if (offset < margin) {
      start = 0;
      count = size < window ? size : window;
    } else if (size - (offset + length) >= margin) {
      start = offset - margin;
      count = window;
    } else if (size <= window) {
      start = 0;
      count = size;
    } else {
      start = size - window;
      count = window;
    }
  }
  if (start > size || count > size - start) {
    NV_TRACE_RETURN(StatusCode::OutOfRange);
    return StatusCode::OutOfRange;
  }
  *windowStart = buffer->GetData() + start;
  *windowLength = count;
  return StatusCode::Success;
}
