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

namespace {

StatusCode EnqueueThrough(Value::Map& document, std::string* json, bool mark) {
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
  const StatusCode status =
      json != nullptr ? output->EnqueueRendered(document, *json, id) : output->Enqueue(document, id);
  if (status != StatusCode::Success) return status;
  // Only a document the output keeps an id for (an event) can be a flush mark.
  if (mark && !id.empty()) {
    ScopedLock locked(markLock);
    Mark() = std::move(id);
  }
  return StatusCode::Success;
}

}  // namespace

StatusCode EnqueueDocument(Value::Map& document, bool mark) {
  return EnqueueThrough(document, nullptr, mark);
}

StatusCode EnqueueRenderedDocument(Value::Map& document, std::string& json, bool mark) {
  return EnqueueThrough(document, &json, mark);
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
