#include "DocumentReplay.h"

#include <cstring>

#include "DocumentLogging.h"
#include "LastId.h"
#include "Log.h"
#include "TraceStatus.h"

namespace DocumentLogging {

namespace {

constexpr uint32_t kRoomWaitMs = 1000;
constexpr uint32_t kIdleReplayWaitMs = 1000;
// While a stop drains the log, the writer may not have stored the newest document yet.
constexpr uint32_t kDrainReplayWaitMs = 20;

uint64_t ThresholdOf(ReplayTarget& output) {
  // A maximum below 2 still lets one document through rather than none at all.
  const uint64_t threshold = output.MaxSize() * 3 / 4;
  return threshold == 0 ? 1 : threshold;
}

}  // namespace

bool ReplayChannel::Push(const std::shared_ptr<Comms::DataStreamDocument>& document) {
  return queue.Push(document);
}

void ReplayChannel::WaitForLogged(std::string& newestLoggedId) {
  commsLock_.Lock();
  // No send delay means every logged document wakes the replay, not that it never waits.
  if (!wake.IsStopped() && !wakePending_) {
    const uint32_t ms = draining_ ? kDrainReplayWaitMs
                                  : (replayWaitMs_ != 0 ? replayWaitMs_ : kIdleReplayWaitMs);
    commsLock_.TimedWait(ms);
  }
  wakePending_ = false;
  newestLoggedId = lastLoggedId_;
  commsLock_.Unlock();
}

void ReplayChannel::WaitForRoom(uint32_t ms) { wake.Wait(ms); }

void ReplayChannel::NoteLogged(const std::string& id, bool alert) {
  commsLock_.Lock();
  lastLoggedId_ = id;
  if (alert || replayWaitMs_ == 0) {
    wakePending_ = true;
    commsLock_.Signal();
  }
  commsLock_.Unlock();
}

void ReplayChannel::SetReplayWait(uint32_t ms) {
  commsLock_.Lock();
  replayWaitMs_ = ms;
  wakePending_ = true;
  commsLock_.Signal();
  commsLock_.Unlock();
}

void ReplayChannel::Drain(bool on) {
  commsLock_.Lock();
  draining_ = on;
  wakePending_ = on;
  commsLock_.Signal();
  commsLock_.Unlock();
}

void ReplayChannel::Stop() {
  wake.SignalStop();
  commsLock_.Lock();
  commsLock_.Broadcast();
  commsLock_.Unlock();
}

StatusCode FindLastSentId(const uint8_t*, uint32_t, const uint8_t* id, int32_t* stop,
                          void* userData) {
  auto* search = static_cast<SearchRecord*>(userData);
  if (!id || !search) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  if (memcmp(id, search->id, sizeof search->id) == 0) {
    search->found = true;
    *stop = 1;
  }
  return StatusCode::Success;
}

StatusCode OnStoredDocument(const uint8_t* payload, uint32_t length, const uint8_t* id,
                            int32_t* stop, void* userData) {
  auto* cursor = static_cast<Cursor*>(userData);
  if (!id || !cursor || !cursor->output) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  *stop = 0;
  if (length == 0) return StatusCode::Success;
  if (cursor->output->Stopping()) {
    *stop = 1;
    return StatusCode::Success;
  }
  ++cursor->searched;
  if (memcmp(id, cursor->position, sizeof cursor->position) <= 0) return StatusCode::Success;
  auto document = std::make_shared<Comms::DataStreamDocument>();
  Comms::DataStreamDocument::Unpack(payload, length, *document);
  if (!document->is_event || document->rejected) return StatusCode::Success;
  if (!cursor->output->Push(document)) {
    *stop = 1;
    return StatusCode::Success;
  }
  ++cursor->pushed;
  memcpy(cursor->position, id, sizeof cursor->position);
  if (memcmp(id, cursor->target, sizeof cursor->target) == 0) {
    cursor->targetReached = true;
    *stop = 1;
  } else if (cursor->output->Size() >= cursor->threshold) {
    *stop = 1;
  }
  return StatusCode::Success;
}

StatusCode RunReplay(ReplayTarget* output, Logger& logger) {
  if (!output) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::Success;
  }
  NV_LOG(LogDebug, "Beginning event log iteration");
  Cursor cursor;
  cursor.output = output;
  // Readers another replay kept know nothing of this cursor.
  logger.storage.ForgetReaders();
  std::string lastSent;
  if (LastId::Read(logger.environment.stateDirectory(), lastSent) == StatusCode::Success) {
    logger.SetPruneUpToId(lastSent);
    if (lastSent.size() == sizeof cursor.position) {
      SearchRecord search;
      memcpy(search.id, lastSent.data(), sizeof search.id);
      logger.storage.ForEachStore(FindLastSentId, &search);
      if (search.found) memcpy(cursor.position, search.id, sizeof cursor.position);
    }
  }
  std::string refused;
  while (!output->Stopping()) {
    std::string newest;
    output->WaitForLogged(newest);
    if (output->Stopping()) break;
    // Nothing logged yet is no target; a wrong one is said once, not at every wait.
    if (newest.empty()) continue;
    if (newest.size() != sizeof cursor.target) {
      if (newest != refused) NV_LOG(LogDebug, "Flush target id is invalid [ %s ]", newest.c_str());
      refused = newest;
      continue;
    }
    if (memcmp(newest.data(), cursor.target, sizeof cursor.target) != 0) {
      memcpy(cursor.target, newest.data(), sizeof cursor.target);
      cursor.targetReached = false;
    }
    while (!cursor.targetReached && !output->Stopping()) {
      const uint64_t before = cursor.pushed;
      // Read anew each pass: the output may have resized its queue.
      cursor.threshold = ThresholdOf(*output);
      while (output->Size() >= cursor.threshold && !output->Stopping()) {
        output->WaitForRoom(kRoomWaitMs);
        cursor.threshold = ThresholdOf(*output);
      }
      if (output->Stopping()) break;
      cursor.searched = 0;
      logger.storage.ForEachStore(OnStoredDocument, &cursor, true);
      NV_LOG(LogDebug, "Total documents searched %zu", static_cast<size_t>(cursor.searched));
      if (cursor.pushed == before) break;
    }
  }
  return StatusCode::Success;
}

}  // namespace DocumentLogging
