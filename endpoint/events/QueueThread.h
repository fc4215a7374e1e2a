#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EventSink.h"
#include "Mutex.h"
#include "StatusCode.h"
#include "Thread.h"

class CallbackRegistry;
class EventAggregator;
class EventDocumentSender;
class FileObjectInMemoryCache;
class NetworkEventEnrich;
class ProcessCache;
class ProcessCacheEntry;

// True for dotted IPv4 text inside 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool IsPrivateIPv4Address(const std::string& text);

// "EventsQueueThread", the one consumer of the event queue: every queued event is completed
// from the process cache, checked against the trust lists and the options, shown to the
// registered callbacks, deduplicated, offered to the aggregators and sent as a document.
// Whatever leaves the pipeline early is dropped. The events component starts and stops it and
// writes the capture state and masks; the pipeline reads them once per event.
class QueueThread {
 public:
  struct Collaborators {
    EventQueueType* queue;
    ProcessCache* cache;
    NetworkEventEnrich* network;
    FileObjectInMemoryCache* files;
    CallbackRegistry* callbacks;
    EventAggregator* processAggregator;
    EventAggregator* networkAggregator;
    EventDocumentSender* sender;
    // Whether the agent runs inside its CPU-limit group; until then each cycle sleeps first.
    std::function<bool()> cpuLimitApplied;
    // Whether the stop command has asked for an uninstall.
    std::function<bool()> uninstallRequested;
    std::function<void(uint32_t microseconds)> sleep;
  };

  static constexpr uint32_t kThrottleUs = 200000;
  static constexpr uint32_t kWaitMs = 200;
  static constexpr uint64_t kQueueMaximum = 20000;
  // Events processed between wake-ups of the stages after this one.
  static constexpr size_t kWakeupRun = 32;
  static constexpr uint32_t kInitialMask = 14;  // file 2, network 4, process 8

  // The process-wide thread over the process-wide queue, caches, aggregators and sender.
  static QueueThread& Instance();
  static EventDocumentSender& GlobalSender();

  explicit QueueThread(Collaborators collaborators);
  QueueThread(const QueueThread&) = delete;
  QueueThread& operator=(const QueueThread&) = delete;
  ~QueueThread();

  // The thread body; the argument is the QueueThread. 0 once it sees the stop request.
  static intptr_t Run(void* argument);

  // Opens the queue again (keeping what it holds) and starts the thread unless it runs. A stop
  // request of an earlier run is cleared, so the thread can be started again.
  StatusCode StartThread();
  // Asks the thread to stop, closes the queue without emptying it and joins the thread. Events
  // not processed yet, in the queue or in the thread's batch, are processed by the next start;
  // what the aggregators hold is sent before the thread ends.
  StatusCode StopThread();

  // The whole pipeline for one event, on the calling thread.
  void RunPipeline(std::shared_ptr<Event> event);

  Thread& GetThreadObject() { return thread_; }
  Mutex& CaptureStateLock() { return captureStateLock_; }

  std::atomic<uint8_t> capturing{0};
  std::atomic<uint8_t> stopping{0};
  std::atomic<uint32_t> capture_mask{kInitialMask};
  std::atomic<uint32_t> send_mask{kInitialMask};
  // Reported once per cycle, so the last refusals of a burst reach the log; none when null.
  DropCounter* drops = nullptr;

 private:
  struct Work;

  intptr_t Loop();
  // The thread's end: what the aggregators hold is sent first.
  intptr_t Finish();
  // Due aggregates, or all of them, to the sender: after every event and on idle cycles.
  void SendHeldAggregates(bool whateverTheirAge);
  // Names the performance entry from the event or its cached process, finishes and clears it.
  void FinishPerformanceEntry(const std::shared_ptr<Event>& event);
  void MarkTrusted(Work& work, bool trusted);
  StatusCode Enrich(Work& work);
  void HashFile(const std::shared_ptr<FileEvent>& event);
  void CopyCommandLine(const std::shared_ptr<Event>& event);
  void MarkDescendants(Work& work);
  void SendAndFlush(const std::shared_ptr<Event>& event, bool uninstallProcess);
  void CountStatistics(const std::shared_ptr<Event>& event);

  Collaborators with_;
  Thread thread_{"EventsQueueThread"};
  Mutex captureStateLock_;
  // Kept between cycles; events from next_ on are not processed yet.
  std::vector<std::shared_ptr<Event>> batch_;
  size_t next_ = 0;
};
