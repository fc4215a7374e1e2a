#include "OutputState.h"

#include "DocumentLogging.h"
#include "PlatformTime.h"

namespace Comms {

OutputState::OutputState() : maxRecordBytes(DocumentLogging::kMaxBody) {}

std::shared_ptr<ClientIface> OutputState::Client() {
  ReadLocked locked(clientLock_);
  return client_;
}

void OutputState::SetClient(std::shared_ptr<ClientIface> client) {
  {
    WriteLocked locked(clientLock_);
    client_.swap(client);
  }
  // The replaced client goes here, outside the lock; the send loop may still hold it.
}

BatchSettings OutputState::Batch() {
  ScopedLock locked(commsLock);
  return batch;
}

void OutputState::NoteSent(const std::string& id) {
  sentCondition_.Lock();
  if (sentMark_ < id) {
    sentMark_ = id;
    sentCondition_.Broadcast();
  }
  sentCondition_.Unlock();
}

void OutputState::NoteSendFailed() {
  sentCondition_.Lock();
  ++failedSends_;
  sentCondition_.Broadcast();
  sentCondition_.Unlock();
}

bool OutputState::WaitSent(const std::string& id, uint32_t ms) {
  const uint64_t deadline = PlatformTime::GetMonotonicMs() + ms;
  sentCondition_.Lock();
  const uint64_t failed = failedSends_;
  bool reached = sentMark_ >= id;
  while (!reached && failedSends_ == failed) {
    const uint64_t now = PlatformTime::GetMonotonicMs();
    if (now >= deadline) break;
    sentCondition_.TimedWait(static_cast<uint32_t>(deadline - now));
    reached = sentMark_ >= id;
  }
  sentCondition_.Unlock();
  return reached;
}

OutputState& State() {
  static auto* state = [] {
    auto* made = new OutputState();
    made->logger = &DocumentLogging::Instance();
    made->stateDirectory = [] { return DocumentLogging::Instance().environment.stateDirectory(); };
    made->monotonicMs = PlatformTime::GetMonotonicMs;
    return made;
  }();
  return *state;
}

}  // namespace Comms
