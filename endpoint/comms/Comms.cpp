#include "Comms.h"

#include "DocumentLogging.h"
#include "DocumentReplay.h"
#include "DrevloClient.h"
#include "FileClient.h"
#include "KafkaClient.h"
#include "TrovexClient.h"
#include "SendLoop.h"
#include "Log.h"

namespace Comms {

namespace {

intptr_t ReplayBody(void* argument) {
  auto& state = *static_cast<OutputState*>(argument);
  if (!state.logger) return StatusCode::UnexpectedFailure;
  return DocumentLogging::RunReplay(&state.replay, *state.logger);
}

intptr_t LimitBody(void* argument) {
  static_cast<DocumentLogging::StoreLimitWatcher*>(argument)->Run();
  return StatusCode::Success;
}

}  // namespace

Component::Component(OutputState& outputState) : state(outputState) {}

Component::~Component() { Stop(); }

StatusCode Component::Start() {
  state.replay.wake.Reset();
  state.replay.queue.Reopen();
  state.replay.queue.SetMaxSize(state.Batch().memEvents);
  state.shutDown.store(false, std::memory_order_release);
  StatusCode status = send_.Start(&BulkQueueConsumer, &state);
  if (status == StatusCode::Success) status = replay_.Start(&ReplayBody, &state);
  if (status == StatusCode::Success) {
    auto* logger = state.logger;
    watcher_ = std::make_unique<DocumentLogging::StoreLimitWatcher>(
        [logger] { return logger && logger->IsOverDirectoryLimit(); }, state.storeOverCapacity,
        [this] {
          std::unique_ptr<CommsSettings> again;
          {
            ScopedLock locked(settingsLock_);
            if (applied_) again = std::make_unique<CommsSettings>(*applied_);
          }
          ConfigureOutcome outcome;
          if (again) Configure(*again, outcome);
        });
    state.storeOverCapacity.store(logger && logger->IsOverDirectoryLimit());
    status = limit_.Start(&LimitBody, watcher_.get());
  }
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    Stop();
    return status;
  }
  intake_ = std::make_shared<Intake>(state);
  SetDocumentOutput(intake_);
  return StatusCode::Success;
}

void Component::FinalSend() {
  if (!send_.IsRunning() || !replay_.IsRunning() || !state.Client()) return;
  std::string target;
  {
    ScopedLock locked(state.commsLock);
    target = state.lastLoggedId;
  }
  if (target.empty()) return;
  uint64_t remaining = 0;
  if (state.monotonicMs && state.backoff.InBackoff(state.monotonicMs(), remaining)) {
    NV_LOG(LogNotice, "Output is in backoff at the stop: what the document log holds is sent "
                      "after the next start");
    return;
  }
  state.draining.store(true, std::memory_order_release);
  state.replay.Drain(true);
  state.replay.wake.Signal();
  if (state.WaitSent(target, state.finalSendMs)) {
    NV_LOG(LogInfo, "Sent every logged document before the stop");
  } else {
    NV_LOG(LogNotice, "Output did not take every logged document at the stop: the rest is sent "
                      "after the next start");
  }
  state.draining.store(false, std::memory_order_release);
  state.replay.Drain(false);
}

StatusCode Component::Stop() {
  state.shutDown.store(true, std::memory_order_release);
  SetDocumentOutput(nullptr);
  intake_.reset();
  FinalSend();
  state.replay.wake.SignalStop();
  state.replay.queue.Shutdown(true);
  state.replay.Stop();
  if (replay_.IsRunning()) {
    replay_.Join();
    replay_.Reset();
  }
  if (send_.IsRunning()) {
    send_.Join();
    send_.Reset();
  }
  state.SetClient(nullptr);
  SetKafkaRouting(nullptr);
  if (watcher_) watcher_->event.SignalStop();
  const StatusCode status = limit_.Join();
  if (limit_.GetState() == Thread::Joined) limit_.Reset();
  watcher_.reset();
  return status;
}

std::shared_ptr<ClientIface> Component::MakeClient(const CommsSettings& settings) {
  switch (settings.type) {
    case OutputType::Trovex: {
      state.replay.SetReplayWait(settings.trovex.delaySeconds * 1000);
      bool previous = false;
      if (state.backoff.ChangeKey(settings.trovex.apiKey, previous) && previous)
        NV_LOG(LogInfo, "Canceling output backoff due to api key change");
      state.maxResponseSize.store(settings.maxTrovexResponseSize);
      return TrovexClient::Create(settings.trovex, settings.trovexTls, state);
    }
    case OutputType::Drevlo:
      state.replay.SetReplayWait(settings.drevlo.delaySeconds * 1000);
      return DrevloClient::Create(settings.drevlo);
    case OutputType::Kafka:
      return Kafka::KafkaClient::Create(settings.kafka);
    case OutputType::File:
      if (settings.filePath.empty()) return nullptr;
      return std::make_shared<FileClient>(settings.filePath);
    default:
      return nullptr;
  }
}

void Component::Configure(const CommsSettings& settings, ConfigureOutcome& outcome) {
  outcome.message = "Successfully configured output connection";
  outcome.failed = false;
  {
    ScopedLock locked(state.commsLock);
    const uint32_t events = state.batch.memEvents;
    state.batch = settings.batch;
    if (settings.batch.memEvents == 0) {
      NV_LOG(LogError, "queue.mem.events of 0 refused, keeping %u", events);
      state.batch.memEvents = events;
    }
    state.replay.SetReplayWait(30);
    const uint64_t capacity = state.replay.queue.MaxSize();
    if (state.batch.memEvents != capacity) {
      NV_LOG(LogDebug, "In memory comms queue is being resized from %zu to %u",
             static_cast<size_t>(capacity), state.batch.memEvents);
      state.replay.queue.SetMaxSize(state.batch.memEvents);
    }
    auto client = MakeClient(settings);
    // Documents made from now on are routed by the new client's session.
    if (auto kafka = std::dynamic_pointer_cast<Kafka::KafkaClient>(client)) {
      std::shared_ptr<Kafka::KafkaClient::KafkaClientSession> session = kafka->session;
      SetKafkaRouting([session](const Value::Map& document, DataStreamDocument& out) {
        session->RouteDocument(document, out);
      });
    } else {
      SetKafkaRouting(nullptr);
    }
    if (!client) {
      outcome.message = "No valid output configuration found";
      outcome.failed = true;
    }
    state.SetClient(std::move(client));
    state.diagnosticLimits.Configure(settings.alertRate);
  }
  state.replay.wake.Signal();
  const bool over = state.logger && state.logger->IsOverDirectoryLimit();
  state.storeOverCapacity.store(over);
  if (over) {
    outcome.message = "Unable to relay documents, local storage is full";
    outcome.failed = true;
  }
  ScopedLock locked(settingsLock_);
  applied_ = std::make_unique<CommsSettings>(settings);
}

Component& Instance() {
  static auto* component = new Component(State());
  return *component;
}

const char* GetName() { return "comms"; }
StatusCode Start() { return Instance().Start(); }
StatusCode Stop() { return Instance().Stop(); }

}  // namespace Comms
