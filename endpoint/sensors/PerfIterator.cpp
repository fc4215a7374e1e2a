#include "PerfIterator.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "PerfGroupManager.h"
#include "TraceStatus.h"
#include "plexon_perf_ring.h"

namespace {

constexpr uint64_t kRecordHeaderSize = 8;

uint16_t RingRecordLength(const uint8_t* header) {
  uint16_t length = 0;
  memcpy(&length, header + 6, sizeof(length));
  return length;
}

}  // namespace

PerfIterator::PerfIterator(PerfGroupManager* manager) : io_(OnReadable, this), manager_(manager) {}

PerfIterator::~PerfIterator() { Unmap(); }

void PerfIterator::OnReadable(void* context) {
  auto* self = static_cast<PerfIterator*>(context);
  if (self->manager_ != nullptr) {
    self->manager_->OnRingReadable();
  }
}

StatusCode PerfIterator::Map(int fd, uint64_t pageSize) {
  if (pageSize == 0) {
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  const uint64_t length = pageSize * (kDataPages + 1);
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == nullptr || base == MAP_FAILED) {
    NV_RETURN_SYSTEM(StatusCode::CouldNotCreateAMemoryMapMmap, errno);
  }
  mapping_ = base;
  mappingLength_ = length;
  fd_ = fd;
  const StatusCode status = Attach(base, pageSize, pageSize * kDataPages);
  if (status != StatusCode::Success) {
    Unmap();
  }
  return status;
}

StatusCode PerfIterator::Attach(void* base, uint64_t pageSize, uint64_t dataSize) {
  if (base == nullptr || pageSize == 0 || dataSize == 0 || (dataSize & (dataSize - 1)) != 0) {
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  control_ = base;
  data_ = static_cast<const uint8_t*>(base) + pageSize;
  dataSize_ = dataSize;
  mask_ = dataSize - 1;
  scratch_.Resize(pageSize);
  memset(scratch_.GetData(), 0, pageSize);
  headSnapshot_ = plexon_perf_ring_head(control_);
  const uint64_t tail = plexon_perf_ring_tail(control_);
  readPosition_ = commitPosition_ = tail & mask_;
  headPosition_ = headSnapshot_ & mask_;
  available_ = headSnapshot_ - tail;
  return StatusCode::Success;
}

void PerfIterator::Unmap() {
  if (mapping_ != nullptr) {
    munmap(mapping_, mappingLength_);
  }
  mapping_ = nullptr;
  mappingLength_ = 0;
  control_ = nullptr;
  data_ = nullptr;
}

void PerfIterator::Refresh() {
  plexon_perf_ring_set_tail(control_, headSnapshot_);
  headSnapshot_ = plexon_perf_ring_head(control_);
  const uint64_t tail = plexon_perf_ring_tail(control_);
  readPosition_ = commitPosition_ = tail & mask_;
  headPosition_ = headSnapshot_ & mask_;
  available_ = headSnapshot_ - tail;
}

void PerfIterator::DropSnapshot() {
  available_ = 0;
  readPosition_ = headPosition_;
  NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
}

const uint8_t* PerfIterator::Assemble(uint64_t bytesToEnd, uint64_t length) {
  uint8_t* scratch = scratch_.GetData();
  memcpy(scratch, data_ + (dataSize_ - bytesToEnd), bytesToEnd);
  memcpy(scratch + bytesToEnd, data_, length - bytesToEnd);
  return scratch;
}

const uint8_t* PerfIterator::Next() {
  const uint64_t capacity = scratch_.GetSize();
  if (control_ == nullptr || capacity <= kRecordHeaderSize) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return nullptr;
  }
  for (;;) {
    if (readPosition_ == headPosition_ && available_ == 0) {
      Refresh();
      if (available_ == 0) {
        return nullptr;
      }
    }
    // Releases the record handed out last time.
    const uint64_t consumed = (readPosition_ - commitPosition_) & mask_;
    if (consumed != 0) {
      plexon_perf_ring_set_tail(control_, plexon_perf_ring_tail(control_) + consumed);
    }
    commitPosition_ = readPosition_;
    if (available_ < kRecordHeaderSize) {
      DropSnapshot();
      continue;
    }
    if (readPosition_ >= dataSize_) {
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      return nullptr;
    }
    const uint64_t bytesToEnd = dataSize_ - readPosition_;
    const uint8_t* record = data_ + readPosition_;
    if (bytesToEnd >= available_ || bytesToEnd >= kRecordHeaderSize) {
      const uint64_t length = RingRecordLength(record);
      if (length > available_ || length < kRecordHeaderSize) {
        DropSnapshot();
        continue;
      }
      available_ -= length;
      if (length <= bytesToEnd) {
        readPosition_ = (readPosition_ + length) & mask_;
        if (length > capacity) {
          // Longer than any record the probes write: skipped, the next one is read.
          NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
          continue;
        }
        return record;
      }
      readPosition_ = length - bytesToEnd;
      if (length > capacity) {
        NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
        return nullptr;
      }
      return Assemble(bytesToEnd, length);
    }
    // The header itself wraps.
    uint8_t header[kRecordHeaderSize];
    memcpy(header, record, bytesToEnd);
    memcpy(header + bytesToEnd, data_, kRecordHeaderSize - bytesToEnd);
    const uint64_t length = RingRecordLength(header);
    if (length > available_ || length < kRecordHeaderSize) {
      DropSnapshot();
      continue;
    }
    available_ -= length;
    readPosition_ = length - bytesToEnd;
    if (length > capacity) {
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      return nullptr;
    }
    return Assemble(bytesToEnd, length);
  }
}
