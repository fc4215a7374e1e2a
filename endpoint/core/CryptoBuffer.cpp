#include "CryptoBuffer.h"

#include <new>

#include "TraceStatus.h"

StatusCode CryptoBuffer::Reserve(uint64_t n, uint64_t* offset) {
  if (offset) *offset = used;
  if (data.size() - used >= n) return StatusCode::Success;
  if (n > UINT64_MAX - used) NV_RETURN_TRACED(StatusCode::InvalidState);
  const uint64_t needed = used + n;
  if (needed > kMaxSize) NV_RETURN_TRACED(StatusCode::TooBig);
  try {
    if (needed > data.capacity() && needed < 2 * data.capacity())
      data.reserve(std::min<uint64_t>(2 * data.capacity(), kMaxSize));
    data.resize(needed, 0);
  } catch (const std::bad_alloc&) {
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  } catch (...) {
    NV_RETURN_TRACED(StatusCode::UnknownExceptionOccurred);
  }
  return StatusCode::Success;
}

StatusCode CryptoBuffer::Advance(uint64_t n, uint64_t* previous) {
  if (data.size() - used < n) NV_RETURN_TRACED(StatusCode::OutOfRange);
  if (previous) *previous = used;
  used += n;
  return StatusCode::Success;
}
