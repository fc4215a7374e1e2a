#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ClientIface.h"
#include "Condition.h"
#include "DiagnosticAlertLimits.h"
#include "DocumentOutput.h"
#include "DocumentReplay.h"
#include "MaxQueue.h"
#include "Mutex.h"
#include "OutputBackoff.h"
#include "RwLock.h"

namespace DocumentLogging {
class Logger;
}

namespace Comms {

struct BatchSettings {
  uint32_t memEvents = 3200;
  uint32_t flushMinEvents = 1600;
  uint64_t flushTimeoutMs = 10000;
};

// The output's state: its two queues, batching settings, current client and backoff. The
// service has one (State()); tests build their own.
class OutputState {
 public:
  using Queue = Mantice::MaxQueue<std::shared_ptr<DataStreamDocument>>;
  static constexpr uint64_t kOutputQueueMaximum = 800;

  OutputState();

  std::shared_ptr<ClientIface> Client();
  void SetClient(std::shared_ptr<ClientIface> client);
  BatchSettings Batch();

  // Set while output is stopped: intake refuses every document.
  std::atomic<bool> shutDown{true};
  // Documents that bypass the document log.
  Queue outputQueue{kOutputQueueMaximum};
  // The replay queue with the send loop's wake event and the replay's wait.
  DocumentLogging::ReplayChannel replay;
  // Serialises intake and reconfiguration.
  Mutex commsLock;
  BatchSettings batch;
  std::string lastLoggedId;
  std::atomic<bool> storeOverCapacity{false};
  // Longest packed record intake hands to the document log; the log's own limit.
  uint64_t maxRecordBytes;
  std::atomic<uint64_t> maxResponseSize{0};
  OutputBackoff backoff;
  // Touched only under commsLock.
  DiagnosticAlertLimits diagnosticLimits;

  // The document log that intake feeds and that the resume mark prunes.
  DocumentLogging::Logger* logger = nullptr;
  std::function<std::string()> stateDirectory;
  // Everything up to the flush mark was sent.
  std::function<void()> flushReached;
  std::function<uint64_t()> monotonicMs;
  uint32_t downWaitMs = 5000;
  uint32_t batchPollMs = 500;
  // Set by a stop while it waits for the send loop to send what was logged: no batch waits.
  std::atomic<bool> draining{false};
  // How long a stop waits for that final send; a dead output must not hold the stop.
  uint32_t finalSendMs = 5000;

  // The send loop's resume mark and its failed sends, as a stop waits for them.
  void NoteSent(const std::string& id);
  void NoteSendFailed();
  // True once the mark reached id (ids of one run grow); false when ms ran out or a send failed
  // first.
  bool WaitSent(const std::string& id, uint32_t ms);

 private:
  Condition sentCondition_;
  std::string sentMark_;
  uint64_t failedSends_ = 0;
  RwLock clientLock_;
  std::shared_ptr<ClientIface> client_;
};

OutputState& State();

// Intake as the producers reach it through Comms::EnqueueDocument.
class Intake : public DocumentOutput {
 public:
  explicit Intake(OutputState& state) : state_(state) {}
  StatusCode Enqueue(Value::Map& document, std::string& id) override;
  StatusCode EnqueueRendered(Value::Map& document, std::string& json, std::string& id) override;

 private:
  StatusCode Admit(Value::Map& document, std::string* json, std::string& id);

  OutputState& state_;
};

}  // namespace Comms
