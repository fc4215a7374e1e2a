#include "DocumentOutput.h"

#include "Log.h"
#include "Mutex.h"

namespace Comms {

namespace {

PlainMutex outputLock;
std::shared_ptr<DocumentOutput>& Registered() {
  static auto* output = new std::shared_ptr<DocumentOutput>();
  return *output;
}

PlainMutex markLock;
std::string& Mark() {
  static auto* mark = new std::string();
  return *mark;
}

}  // namespace

void SetDocumentOutput(std::shared_ptr<DocumentOutput> output) {
  {
    ScopedLock locked(outputLock);
    Registered().swap(output);
  }
  // The replaced output is released here, outside the lock.
}

StatusCode EnqueueDocument(Value::Map& document, bool mark) {
  std::shared_ptr<DocumentOutput> output;
  {
    ScopedLock locked(outputLock);
    output = Registered();
  }
  if (!output) {
    NV_TRACE_RETURN(StatusCode::Canceled);
    return StatusCode::Canceled;
  }
  std::string id;
  const StatusCode status = output->Enqueue(document, id);
  if (status != StatusCode::Success) return status;
  // Only a document the output keeps an id for (an event) can be a flush mark.
  if (mark && !id.empty()) {
    ScopedLock locked(markLock);
    Mark() = std::move(id);
  }
  return StatusCode::Success;
}

std::string MarkedDocumentId() {
  ScopedLock locked(markLock);
  return Mark();
}

void ClearMarkedDocumentId() {
  ScopedLock locked(markLock);
  Mark().clear();
}

}  // namespace Comms
