#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "EventLoop.h"
#include "Watcher.h"
#include "plexon.h"

class NetworkEvent;
class ProcessEvent;
class RecordReader;

// Capture mode "ebpf": a bypass Plexon queue hands out the probes' raw records, which the
// watcher parses itself into events at the sink of the event sources.
class BpfWatcher : public Watcher {
 public:
  BpfWatcher();
  ~BpfWatcher() override;

  uint32_t Start(uint32_t requested, uint32_t servedSoFar, EventLoop& loop) override;
  StatusCode Stop(EventLoop& loop) override;

  static void QueueAttributes(uint32_t requested, plexon_queue_attr& attr);
  // The open queue while started, else null.
  plexon_queue* GetQueue();

  // Parses one raw record of `size` bytes and submits the event it gives, if any.
  static void ParseRawRecord(const void* record, size_t size);
  static std::shared_ptr<ProcessEvent> MakeExecEvent(const RecordReader& record);
  static std::shared_ptr<NetworkEvent> MakeNetworkEvent(int32_t opcode, const RecordReader& record);

  // Records and fields dropped because they ran past the end of their record.
  static uint64_t Truncated();

 private:
  static void OnReadable(void* self);

  EventLoop::Io io_;
  plexon_queue queue_{};
  bool running_ = false;
  // Set before a stop takes the loop mutex, which a drain holds.
  std::atomic<bool> stopping_{false};
};
