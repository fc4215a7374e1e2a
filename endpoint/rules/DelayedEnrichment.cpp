#include "DelayedEnrichment.h"

#include "AlertDetails.h"
#include "DocumentOutput.h"
#include "Log.h"
#include "PlatformTime.h"
#include "ProcessCache.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

const char* Word(bool value) { return value ? "true" : "false"; }

// Counts a refusal; the alert is not retried.
void Send(DelayedEnrichmentQueue& queue, const std::shared_ptr<Value::Map>& document) {
  const StatusCode status = Comms::EnqueueDocument(*document, false);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    ++queue.refused;
  } else {
    ++queue.sent;
  }
}

void Complete(Value::Map& section, bool withAncestry, bool& ready) {
  ready = AlertDetails::ProcessCacheInUse().FillAlertProcess(section, withAncestry);
}

}  // namespace

namespace DelayedEnrichment {

DelayedEnrichmentQueue& Global() {
  // Never destroyed: producers may send during exit.
  static auto* queue = new DelayedEnrichmentQueue();
  return *queue;
}

bool Enrich(const std::shared_ptr<Value::Map>& document) {
  if (!document) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return false;
  }
  Value::Map process;
  if (document->GetMap("process", process) != StatusCode::Success) process = Value::Map();
  Value::Map parent;
  if (process.GetMap("parent", parent) != StatusCode::Success) parent = Value::Map();
  bool readyProcess = false;
  bool readyParent = false;
  Complete(process, true, readyProcess);
  Complete(parent, false, readyParent);
  Value::Map target;
  if (document->GetAtPath("Target.process", target) == StatusCode::Success) {
    bool ignored = false;
    Complete(target, false, ignored);
    Value::Map targetParent;
    if (target.GetMap("parent", targetParent) == StatusCode::Success) {
      Complete(targetParent, false, ignored);
    }
  }
  return readyProcess && readyParent;
}

void Pass(DelayedEnrichmentQueue& queue, bool final) {
  const uint64_t now = PlatformTime::GetMonotonicMs();
  const uint64_t refusedBefore = queue.refused;
  for (auto it = queue.pending.begin(); it != queue.pending.end();) {
    const bool ready = Enrich(it->document);
    const bool expired = it->queuedAt + DelayedEnrichmentQueue::kExpirySeconds * 1000 < now;
    const bool over = DelayedEnrichmentQueue::kCapacity < queue.pending.size();
    if (!ready && !expired && !over && !final) {
      ++it;
      continue;
    }
    NV_LOG(LogDebug, "Sending alert because ready=%s expired=%s capacity=%s", Word(ready),
           Word(expired), Word(over));
    Send(queue, it->document);
    it = queue.pending.erase(it);
  }
  if (queue.refused != refusedBefore) {
    NV_LOG(LogError, "Output refused %llu alerts",
           static_cast<unsigned long long>(queue.refused - refusedBefore));
  }
}

intptr_t SenderThread(void* argument) {
  auto& queue = *static_cast<DelayedEnrichmentQueue*>(argument);
  for (;;) {
    queue.condition.Lock();
    const bool stop = queue.stop;
    if (!stop) queue.condition.TimedWait(queue.pending.empty() ? 3600000 : 500);
    Pass(queue, stop);
    queue.condition.Unlock();
    if (stop) return 0;
  }
}

void Stop(DelayedEnrichmentQueue& queue) {
  if (queue.thread.IsRunning()) {
    queue.condition.Lock();
    queue.stop = true;
    queue.condition.Signal();
    queue.condition.Unlock();
    const StatusCode status = queue.thread.Join();
    if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  }
  queue.condition.Lock();
  queue.pending.clear();
  queue.condition.Unlock();
}

StatusCode Restart(DelayedEnrichmentQueue& queue) {
  Stop(queue);
  queue.thread.Reset();
  queue.condition.Lock();
  queue.stop = false;
  queue.condition.Unlock();
  const StatusCode status = queue.thread.Start(&SenderThread, &queue);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

}  // namespace DelayedEnrichment

namespace Alerts {

void EnrichAndSend(DelayedEnrichmentQueue& queue, const std::shared_ptr<Value::Map>& document) {
  if (!document) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  if (queue.thread.IsRunning()) {
    queue.condition.Lock();
    // Once the last pass has begun nothing queued would be sent, so a stopping sender's
    // alerts go out at once.
    if (!queue.stop) {
      queue.pending.push_back(PendingAlert{PlatformTime::GetMonotonicMs(), document});
      queue.condition.Signal();
      queue.condition.Unlock();
      return;
    }
    queue.condition.Unlock();
  }
  DelayedEnrichment::Enrich(document);
  queue.condition.Lock();
  const uint64_t refusedBefore = queue.refused;
  Send(queue, document);
  const bool refused = queue.refused != refusedBefore;
  queue.condition.Unlock();
  if (refused) NV_LOG(LogError, "Output refused %llu alerts", 1ull);
}

void EnrichAndSend(const std::shared_ptr<Value::Map>& document) {
  EnrichAndSend(DelayedEnrichment::Global(), document);
}

}  // namespace Alerts
