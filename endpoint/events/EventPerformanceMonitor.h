#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Mutex.h"
#include "StatusCode.h"

class ProcessCache;

// What one unit of work costs the agent: the time it was processed and the time it waited in
// queues, booked once into the system-impact table under the executable it was done for.
class EventPerformanceMonitor {
 public:
  // The impact type (0 "malware" to 22, see SystemImpact::ImpactTypeName) and the executable.
  EventPerformanceMonitor(int32_t impactType, std::string executable);
  // Books itself unless finished or the service is stopping.
  ~EventPerformanceMonitor();
  EventPerformanceMonitor(const EventPerformanceMonitor&) = delete;
  EventPerformanceMonitor& operator=(const EventPerformanceMonitor&) = delete;

  static std::shared_ptr<EventPerformanceMonitor> Create(int32_t impactType,
                                                         std::string executable);
  static std::shared_ptr<EventPerformanceMonitor> CreateWide(int32_t impactType,
                                                             const std::wstring& executable);
  // Named after the process's executable path, else its name, as the cache knows it.
  static std::shared_ptr<EventPerformanceMonitor> CreateForPid(int32_t impactType, uint32_t pid,
                                                               ProcessCache* cache);

  // The unit enters a queue: processing pauses, waiting starts. -4 when a stopwatch is idle.
  StatusCode StopEventTimer();
  // The unit leaves a queue: waiting pauses, processing starts again.
  StatusCode StopQueueTimer();
  // -3 for an empty name.
  StatusCode SetName(std::string executable);
  StatusCode SetNameWide(const std::wstring& executable);
  // Keeps a name already set; nothing for pid 0 or a process the cache does not know.
  void SetNameFromPid(uint32_t pid, ProcessCache* cache);
  std::string GetName() const;
  // Stops both stopwatches and books the times; only the first call counts.
  void Finish();
  // Finish, named first as SetName would when it has no name yet.
  void FinishNamed(std::string executable);
  bool IsFinished() const;
  uint64_t ProcessingUs() const;
  uint64_t QueueUs() const;

 private:
  // Accumulates over several running spans: 0 idle, 1 stopped, 2 running.
  struct Span {
    uint64_t start = 0;
    uint64_t accumulated = 0;
    uint8_t state = 0;
    void Run();
    // True when it was running.
    bool Pause();
    uint64_t Total() const;
  };
  static StatusCode Swap(Span& stopping, Span& starting);
  void FinishAs(std::string* executable);

  mutable PlainMutex lock_;
  const int32_t impactType_;
  std::string executable_;
  Span processing_;
  Span queue_;
  bool finished_ = false;
};
