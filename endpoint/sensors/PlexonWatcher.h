#pragma once

#include <atomic>
#include <memory>

#include "DropCounter.h"
#include "EventLoop.h"
#include "Watcher.h"
#include "plexon.h"

class Event;
class ProcessEvent;

// Capture mode "plexon": a full Plexon queue whose finished events become process, file and
// network events at the sink of the event sources.
class PlexonWatcher : public Watcher {
 public:
  PlexonWatcher();
  ~PlexonWatcher() override;

  uint32_t Start(uint32_t requested, uint32_t servedSoFar, EventLoop& loop) override;
  StatusCode Stop(EventLoop& loop) override;

  // The queue attributes for the requested flags.
  static void QueueAttributes(uint32_t requested, plexon_queue_attr& attr);
  // The open queue while started, else null.
  plexon_queue* GetQueue();
  // Converts one queue event and submits what it gives (three events for an id change).
  static void HandleEvent(const plexon_event& event);
  static void FillProcessFields(const plexon_event& event, ProcessEvent& process);
  static void FillCommonFields(const plexon_event& event, Event& target);

  // Counts of the drain, for tests and the benchmark.
  uint64_t Drained() const { return drained_; }
  // Records the kernel ring overwrote or the queue could not take, over every run.
  const DropCounter& RingDrops() const { return ringDrops_; }

 private:
  // Events a drain submits before it wakes the enrichment thread.
  static constexpr size_t kWakeupRun = 32;

  static void OnReady(void* self);
  void Drain();

  EventLoop::Timer timer_;
  EventLoop::Io io_;
  // The queue's own pace while records come: then the probes wake no one.
  EventLoop::Timer pollTimer_;
  EventLoop* loop_ = nullptr;
  plexon_queue queue_{};
  bool running_ = false;
  // Set before a stop takes the loop mutex, which a drain holds.
  std::atomic<bool> stopping_{false};
  uint64_t drained_ = 0;
  DropCounter ringDrops_{"Event ring"};
  // The total of earlier runs: each opened queue counts from zero.
  uint64_t ringBase_ = 0;
  uint64_t statsReadMs_ = 0;
};
