// An in-memory perf ring that tests write records into as the kernel would: bytes at the head,
// wrapping at the end of the data area, then data_head advanced.
#pragma once

#include <linux/perf_event.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

class PerfRingWriter {
 public:
  PerfRingWriter(uint64_t pageSize, uint64_t dataSize)
      : pageSize_(pageSize), dataSize_(dataSize), memory_(pageSize + dataSize, 0) {}

  void* Base() { return memory_.data(); }
  uint64_t PageSize() const { return pageSize_; }
  uint64_t DataSize() const { return dataSize_; }
  perf_event_mmap_page& Control() { return *reinterpret_cast<perf_event_mmap_page*>(memory_.data()); }

  // Appends bytes at the head without publishing them.
  void Put(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
      memory_[pageSize_ + (pending_ % dataSize_)] = b;
      ++pending_;
    }
  }
  void Publish() { Control().data_head = pending_; }
  void Write(const std::vector<uint8_t>& record) {
    Put(record);
    Publish();
  }
  // Starts the ring at a position, as after earlier traffic.
  void StartAt(uint64_t position) {
    pending_ = position;
    Control().data_head = position;
    Control().data_tail = position;
  }

  // A record of the type with the given total length, bytes after the header set to fill.
  static std::vector<uint8_t> Record(uint32_t type, uint16_t length, uint8_t fill) {
    std::vector<uint8_t> bytes(length < 8 ? 8 : length, fill);
    memcpy(bytes.data(), &type, sizeof(type));
    const uint16_t misc = 0;
    memcpy(bytes.data() + 4, &misc, sizeof(misc));
    memcpy(bytes.data() + 6, &length, sizeof(length));
    return bytes;
  }

  template <class T>
  static void Set(std::vector<uint8_t>& bytes, size_t at, T value) {
    memcpy(bytes.data() + at, &value, sizeof(value));
  }

  // A SAMPLE with TID, TIME, STREAM_ID, CPU and RAW; the raw bytes padded to 8-byte records.
  static std::vector<uint8_t> Sample(uint32_t pid, uint64_t time, uint64_t id, uint32_t cpu,
                                     const std::vector<uint8_t>& raw) {
    const size_t size = (44 + raw.size() + 7) / 8 * 8;
    std::vector<uint8_t> bytes = Record(PERF_RECORD_SAMPLE, static_cast<uint16_t>(size), 0);
    Set(bytes, 8, pid);
    Set(bytes, 12, pid);
    Set(bytes, 16, time);
    Set(bytes, 24, id);
    Set(bytes, 32, cpu);
    Set(bytes, 40, static_cast<uint32_t>(raw.size()));
    memcpy(bytes.data() + 44, raw.data(), raw.size());
    return bytes;
  }

  // FORK or EXIT with the sample id block (pid, tid, time, stream id, cpu).
  static std::vector<uint8_t> Task(uint32_t type, uint32_t pid, uint32_t ppid, uint32_t tid,
                                   uint64_t time, uint32_t cpu) {
    std::vector<uint8_t> bytes = Record(type, 64, 0);
    Set(bytes, 8, pid);
    Set(bytes, 12, ppid);
    Set(bytes, 16, tid);
    Set(bytes, 20, tid);
    Set(bytes, 24, time);
    Set(bytes, 32, pid);
    Set(bytes, 36, tid);
    Set(bytes, 40, time);
    Set(bytes, 56, cpu);
    return bytes;
  }

 private:
  uint64_t pageSize_;
  uint64_t dataSize_;
  std::vector<uint8_t> memory_;
  uint64_t pending_ = 0;
};
