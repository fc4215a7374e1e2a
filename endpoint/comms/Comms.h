#pragma once

#include <memory>

#include "CommsSettings.h"
#include "OutputState.h"
#include "StatusCode.h"
#include "StoreLimitWatcher.h"
#include "Thread.h"

namespace Comms {

// The component "comms": the intake, the send loop, the replay of the document log into the
// replay queue and the watch of the document log's size.
class Component {
 public:
  explicit Component(OutputState& state);
  ~Component();

  StatusCode Start();
  // Sends what was logged first (bounded in time); returns the result of the last join.
  StatusCode Stop();
  // Makes the output client and takes the batching settings; a queue.mem.events of 0 is
  // refused and the old value kept.
  void Configure(const CommsSettings& settings, ConfigureOutcome& outcome);

  OutputState& state;

 private:
  std::shared_ptr<ClientIface> MakeClient(const CommsSettings& settings);
  // What intake logged before the stop is sent, within the state's final send time.
  void FinalSend();

  Thread send_{"BulkConsumerThread"};
  Thread replay_{"DocumentLoggingConsumerThread"};
  Thread limit_{"DocumentLoggingLimitThread"};
  std::unique_ptr<DocumentLogging::StoreLimitWatcher> watcher_;
  std::shared_ptr<Intake> intake_;
  Mutex settingsLock_;
  std::unique_ptr<CommsSettings> applied_;
};

Component& Instance();
const char* GetName();
StatusCode Start();
StatusCode Stop();

}  // namespace Comms
