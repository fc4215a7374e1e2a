#include "SendLoop.h"

#include <algorithm>

#include "CheckinErrors.h"
#include "DocumentLogging.h"
#include "LastId.h"
#include "Log.h"

namespace Comms {

namespace {

constexpr uint64_t kDownReportMs = 9999;

}  // namespace

void SendLoop::StartBackoff(const std::shared_ptr<ClientIface>& client,
                            const std::string& reason) {
  state_.NoteSendFailed();
  const uint64_t deadline = state_.backoff.Fail(state_.monotonicMs());
  const uint64_t now = state_.monotonicMs();
  if (client && now < deadline) {
    NV_LOG(LogWarning, "Will not attempt to connect to %s for %llu more seconds (backoff) due to %s",
           client->Name().c_str(), static_cast<unsigned long long>((deadline - now) / 1000),
           reason.c_str());
  }
}

bool SendLoop::CheckHosts(const std::shared_ptr<ClientIface>& client) {
  const size_t start = client->CurrentHostIndex();
  const size_t hosts = client->HostCount();
  std::string reason = "unknown error";
  if (hosts == 0) {
    uint64_t code = 100;
    if (client->IsAlive(code)) return true;
  } else {
    bool saw401 = false;
    bool saw429 = false;
    size_t remembered = start;
    size_t tries = 0;
    while (true) {
      uint64_t code = 100;
      if (client->IsAlive(code)) return true;
      saw401 = saw401 || code == 401;
      saw429 = saw429 || code == 429;
      const size_t index = client->CurrentHostIndex();
      if (index == remembered || index == start || ++tries >= hosts) break;
      remembered = index;
    }
    if (saw401) {
      reason = "401 unauthorized";
    } else if (saw429) {
      reason = "429 too many requests";
    }
  }
  StartBackoff(client, reason);
  client->SetLastContact(0);
  return false;
}

bool SendLoop::ConnectionUsable(const std::shared_ptr<ClientIface>& client) {
  const uint64_t nowMs = state_.monotonicMs();
  const int64_t nowNs = static_cast<int64_t>(nowMs) * 1000000;
  const int64_t contact = client->LastContact();
  if (contact != 0 && nowNs - contact < client->CheckInterval()) return true;
  uint64_t remaining = 0;
  if (state_.backoff.InBackoff(nowMs, remaining)) {
    NV_LOG(LogDebug, "Not attempting to connect to %s because of backoff", client->Name().c_str());
    return false;
  }
  if (!CheckHosts(client)) return false;
  AgentContext::ClearCheckinErrors();
  client->SetLastContact(static_cast<int64_t>(state_.monotonicMs()) * 1000000);
  AgentContext::UnsetCheckinError(StatusCode::UnableToConnectToOutputServer);
  downSinceMs_ = 0;
  if (state_.backoff.Cancel())
    NV_LOG(LogInfo, "Canceling output backoff due to successful connection");
  return true;
}

bool SendLoop::Down(const std::shared_ptr<ClientIface>& client) {
  const uint64_t now = state_.monotonicMs();
  uint64_t remaining = 0;
  if (state_.backoff.InBackoff(now, remaining)) {
    NV_LOG(LogNotice, "%s connection is down (backoff: %llu seconds remaining)",
           client->Name().c_str(), static_cast<unsigned long long>((remaining + 999) / 1000));
  } else {
    NV_LOG(LogNotice, "%s connection is down", client->Name().c_str());
  }
  const auto errors = AgentContext::CheckinErrors();
  if (errors.empty() || errors.front() != StatusCode::UnableToConnectToOutputServer) {
    if (downSinceMs_ == 0) {
      downSinceMs_ = now == 0 ? 1 : now;
    } else if (now - downSinceMs_ > kDownReportMs) {
      AgentContext::SetCheckinError(StatusCode::UnableToConnectToOutputServer);
      downSinceMs_ = 0;
    }
  }
  state_.replay.wake.Wait(state_.downWaitMs);
  return !Stopped();
}

void SendLoop::Gather(const BatchSettings& batch, size_t preferred) {
  const uint64_t start = state_.monotonicMs();
  const size_t target = std::max<size_t>(batch.memEvents, preferred);
  const size_t room = target > pending_.size() ? target - pending_.size() : 0;
  if (pending_.empty()) {
    while (!Stopped()) {
      if (state_.outputQueue.Size() > 0) {
        state_.outputQueue.TryPopMany(pending_, room);
        break;
      }
      const uint64_t queued = state_.replay.queue.Size();
      if (queued >= room || queued >= batch.flushMinEvents) break;
      if (queued > 0 && state_.draining.load(std::memory_order_acquire)) break;
      if (state_.monotonicMs() - start > batch.flushTimeoutMs) break;
      state_.replay.wake.Wait(state_.batchPollMs);
    }
  }
  const size_t have = pending_.size();
  const size_t more = target > have ? target - have : 0;
  if (more > 0) state_.outputQueue.TryPopMany(pending_, more);
  const size_t last = target > pending_.size() ? target - pending_.size() : 0;
  if (last > 0) state_.replay.queue.TryPopMany(pending_, last);
  // Room was taken in the replay queue: let the replay go on.
  state_.replay.wake.Signal();
}

void SendLoop::Record() {
  if (lastId_.empty()) return;
  state_.NoteSent(lastId_);
  const std::string marked = MarkedDocumentId();
  if (!marked.empty() && marked <= lastId_) {
    ClearMarkedDocumentId();
    if (state_.flushReached) state_.flushReached();
  }
  if (lastId_ == written_ || !state_.stateDirectory) return;
  if (LastId::Write(state_.stateDirectory(), lastId_) != StatusCode::Success) return;
  written_ = lastId_;
  if (state_.logger) state_.logger->SetPruneUpToId(lastId_);
}

bool SendLoop::Pass() {
  BatchSettings batch;
  {
    ScopedLock locked(state_.commsLock);
    auto current = state_.Client();
    if (current != held_) {
      NV_LOG(LogInfo, "Setting new Comms client");
      held_ = current;
    }
    batch = state_.batch;
  }
  if (!held_) {
    NV_LOG(LogNotice, "No valid comms client available");
    state_.replay.wake.Wait(state_.downWaitMs);
    return !Stopped();
  }
  const auto client = held_;
  if (!ConnectionUsable(client)) return Down(client);

  Gather(batch, client->BatchSize());
  {
    ScopedLock locked(state_.commsLock);
    if (state_.Client() != held_) {
      NV_LOG(LogInfo, "Reconfigure detected, refreshing %s client", client->Name().c_str());
      client->SetLastContact(0);
    }
  }
  const int64_t nowNs = static_cast<int64_t>(state_.monotonicMs()) * 1000000;
  const int64_t contact = client->LastContact();
  if (contact == 0 || nowNs - contact >= client->CheckInterval()) {
    NV_LOG(LogDebug, "Need to check client connection");
    return !Stopped();
  }
  if (pending_.empty()) {
    NV_LOG(LogDebug, "No data to send");
    return !Stopped();
  }
  sent_.clear();
  const StatusCode status = client->Send(pending_, sent_, lastId_);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to send documents to %s", client->Name().c_str());
    StartBackoff(client, StatusCode::GetName(status));
    client->SetLastContact(0);
    Record();
    return !Stopped();
  }
  client->SetLastContact(static_cast<int64_t>(state_.monotonicMs()) * 1000000);
  if (sent_.empty() && !pending_.empty()) {
    StartBackoff(client, "all bulk items deferred for retry");
    client->SetLastContact(0);
  } else {
    total_ += sent_.size();
    NV_LOG(LogInfo, "Sent %zu documents to %s", sent_.size(), client->Name().c_str());
    sent_.clear();
  }
  Record();
  return !Stopped();
}

void SendLoop::Run() {
  while (Pass()) {
  }
  NV_LOG(LogInfo, "Total documents created : %zu", total_);
  held_.reset();
  pending_.clear();
}

intptr_t BulkQueueConsumer(void* state) {
  SendLoop loop(*static_cast<OutputState*>(state));
  loop.Run();
  return StatusCode::Success;
}

}  // namespace Comms
