#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Condition.h"
#include "LogStorage.h"
#include "DropCounter.h"
#include "MaxQueue.h"
#include "Mutex.h"
#include "StatusCode.h"
#include "Thread.h"

// The component "documentLogging": accepted event and alert documents stay on local disk,
// encrypted and compressed, until the output has sent them.
namespace DocumentLogging {

// One document bound for the log: its 24-character id and its stored form.
struct Document {
  std::string id;
  std::string body;
};

using DocumentQueue = Mantice::MaxQueue<std::shared_ptr<Document>>;

constexpr uint64_t kQueueMaximum = 100000;
constexpr uint64_t kDirectoryLimit = 1048576000;
constexpr uint64_t kMaxBody = 4294967295ull;
// Appended to the host identifier for the IV digest. Existing stores depend on it: never change.
constexpr uint8_t kIvDigestByte = 0x4e;

// What the component takes from its surroundings; the service fills it, tests replace parts.
struct Environment {
  // The host identifier the key is derived from.
  std::function<StatusCode(std::string& id)> hostId;
  std::function<std::string()> stateDirectory;
  // The two settings of the hidden QA mode that the maintenance reads on every pass.
  std::function<bool()> pruneFlushed;
  std::function<bool()> smallRollover;
  // The maintenance wait on its condition, mutex held; tests pass time without waiting.
  std::function<StatusCode(Condition& condition, uint32_t ms)> wait;
  uint8_t ivDigestByte = kIvDigestByte;
  // An accepted document is on disk, synced, at most this long after the writer took it.
  uint32_t syncLatencyMs = 1000;
  // How long a stop lets the writer go on writing what is still queued.
  uint32_t drainMs = 10000;

  static Environment Defaults();
};

class Logger {
 public:
  explicit Logger(Environment environment = Environment::Defaults());
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  StatusCode Start();
  // Safe when nothing was started.
  void Stop();
  // Refused with QueueFull when the queue is closed or full.
  StatusCode Enqueue(const std::shared_ptr<Document>& document);

  std::string GetDirectory() const;
  bool IsOverDirectoryLimit() const;
  std::string PruneUpToId();
  void SetPruneUpToId(const std::string& id);

  Condition maintenance;
  DocumentQueue queue{kQueueMaximum};
  Thread writer{"DocumentLoggingThread"};
  Thread maintainer{"DocumentLoggingMaintenance"};
  LogStorage storage;
  std::atomic<int32_t> interval{300};
  std::atomic<bool> stopping{false};
  Environment environment;
  // Documents Enqueue refused.
  DropCounter refused{"Document log queue"};

 private:
  void RemoveOldLogs() const;

  Mutex pruneLock_;
  std::string pruneUpToId_;
};

// The process's one document log, which the service host starts and stops.
Logger& Instance();
StatusCode Start();
void Stop();
bool IsOverDirectoryLimit();

// Thread bodies; the argument is the Logger.
intptr_t WriterThread(void* logger);
intptr_t MaintenanceThread(void* logger);

// The interval rule between maintenance passes: 50 passes at the start interval, then 300 s.
class MaintenanceSchedule {
 public:
  explicit MaintenanceSchedule(int32_t startInterval) : start_(startInterval) {}
  // Seconds to wait before the next pass; may change the interval.
  uint32_t NextWait(std::atomic<int32_t>& interval, bool smallRollover);

  static constexpr int32_t kLongInterval = 300;
  static constexpr int32_t kQaInterval = 30;

 private:
  int32_t start_;
  int32_t passes_ = 0;
};

}  // namespace DocumentLogging
