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
