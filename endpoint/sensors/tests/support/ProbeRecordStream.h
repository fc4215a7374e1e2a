// Trace records of probes as the kernel writes them, sent as perf samples through a manager's
// real ring merge and dispatch to the handlers under test.
#pragma once

#include <linux/perf_event.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PerfGroupManager.h"
#include "PerfIterator.h"
#include "PerfProbe.h"
#include "support/FakeTraceFs.h"
#include "support/PerfRingWriter.h"
#include "support/SinkCapture.h"

// The raw bytes of one record: 8 common bytes (thread id at 4), for a probe the probe address,
// then the fields; strings are 32-bit descriptors (offset, length with the NUL) whose text
// follows the fields.
class ProbeRecord {
 public:
  explicit ProbeRecord(int32_t tid, bool probeAddress = true) : fields_(8, 0) {
    memcpy(fields_.data() + 4, &tid, sizeof(tid));
    if (probeAddress) U64(0xffffffff81000000ull);
  }
  // A return probe's record: function and return address, then the 8-byte value.
  static ProbeRecord Return(int32_t tid, int64_t value) {
    ProbeRecord r(tid);
    r.U64(0xffffffff81000010ull);
    r.U64(static_cast<uint64_t>(value));
    return r;
  }
  ProbeRecord& U16(uint16_t v) { return Put(&v, sizeof(v)); }
  ProbeRecord& U32(uint32_t v) { return Put(&v, sizeof(v)); }
  ProbeRecord& S32(int32_t v) { return Put(&v, sizeof(v)); }
  ProbeRecord& U64(uint64_t v) { return Put(&v, sizeof(v)); }
  ProbeRecord& Bytes(const void* data, size_t size) { return Put(data, size); }
  ProbeRecord& Str(const std::string& text) {
    strings_.push_back({fields_.size(), text});
    return U32(0);
  }
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> bytes = fields_;
    for (const auto& s : strings_) {
      const uint32_t descriptor = static_cast<uint32_t>(bytes.size()) |
                                  (static_cast<uint32_t>(s.text.size() + 1) << 16);
      memcpy(bytes.data() + s.at, &descriptor, sizeof(descriptor));
      bytes.insert(bytes.end(), s.text.begin(), s.text.end());
      bytes.push_back(0);
    }
    return bytes;
  }

 private:
  ProbeRecord& Put(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    fields_.insert(fields_.end(), p, p + size);
    return *this;
  }
  struct Pending {
    size_t at;
    std::string text;
  };
  std::vector<uint8_t> fields_;
  std::vector<Pending> strings_;
};

// One ring of a tracepoint-only manager, with handlers registered under sample ids.
class ProbeRecordStream {
 public:
  ProbeRecordStream() {
    ProbeSet set;
    set.tracepointsOnly = true;
    manager_ = std::make_unique<PerfGroupManager>(set, fs_.System(), PerfApi::Host());
    ready_ = manager_->Setup() == StatusCode::Success && manager_->RingCount() >= 1 &&
             manager_->Ring(0).Attach(writer_.Base(), 4096, 1 << 16) == StatusCode::Success;
  }
  bool Ready() const { return ready_; }
  // Sends the record to the handler through the ring; the events reach the sink capture.
  void Send(PerfRecordHandler handler, uint32_t pid, const ProbeRecord& record,
            ReturnKind kind = ReturnKind::Entry) {
    const uint64_t id = ++lastId_;
    manager_->SetHandler(id, {handler, 8, kind});
    writer_.Write(PerfRingWriter::Sample(pid, ++time_, id, 0, record.Build()));
    manager_->OnRingReadable();
  }
  void SendReturn(PerfRecordHandler handler, uint32_t pid, int32_t tid, int64_t value) {
    Send(handler, pid, ProbeRecord::Return(tid, value), ReturnKind::S64);
  }
  void Task(uint32_t type, uint32_t pid, uint32_t ppid, uint32_t tid) {
    writer_.Write(PerfRingWriter::Task(type, pid, ppid, tid, ++time_, 0));
    manager_->OnRingReadable();
  }

 private:
  FakeTraceFs fs_;
  std::unique_ptr<PerfGroupManager> manager_;
  PerfRingWriter writer_{4096, 1 << 16};
  SinkCapture sink_;
  uint64_t lastId_ = 1000;
  uint64_t time_ = 0;
  bool ready_ = false;
};
