#include "EventObject.h"

#include "Log.h"

std::vector<std::string> FileSystemPath::Components() const {
  std::vector<std::string> components;
  size_t start = 0;
  while (start < text_.size()) {
    size_t end = text_.find('/', start);
    if (end == std::string::npos) end = text_.size();
    if (end > start) components.emplace_back(text_, start, end - start);
    start = end + 1;
  }
  return components;
}

void EventObject::ResetCachedDocument() {
  // A fresh handle: the cache was moved out or is rebuilt whole, never shared with a reader.
  CachedDocument = Value::Map();
  if (!BaseDocument.IsEmpty()) CachedDocument.CopyFrom(BaseDocument);
}

StatusCode EventObject::RefreshDocument(uint8_t o1, uint8_t o2, uint8_t o3) {
  const bool sameOptions =
      DocumentOptions[0] == o1 && DocumentOptions[1] == o2 && DocumentOptions[2] == o3;
  if (!sameOptions) MarkDocumentDirty();
  if (IsDocumentDirty()) {
    const StatusCode status = WriteKdsDocument(o1, o2, o3);
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
  }
  DocumentOptions[0] = o1;
  DocumentOptions[1] = o2;
  DocumentOptions[2] = o3;
  return StatusCode::Success;
}

StatusCode EventObject::AppendDocumentJson(std::string& out, uint8_t o1, uint8_t o2, uint8_t o3) {
  ScopedLock locked(DocumentMutex);
  StatusCode status = RefreshDocument(o1, o2, o3);
  if (status != StatusCode::Success) return status;
  status = CachedDocument.AppendJson(out);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

uint64_t EventObject::DocumentByteSize(uint8_t o1, uint8_t o2, uint8_t o3) {
  ScopedLock locked(DocumentMutex);
  if (RefreshDocument(o1, o2, o3) != StatusCode::Success) return 0;
  return CachedDocument.ByteSize();
}

StatusCode EventObject::CopyDocument(Value::Map& out, uint8_t o1, uint8_t o2, uint8_t o3) {
  ScopedLock locked(DocumentMutex);
  StatusCode status = RefreshDocument(o1, o2, o3);
  if (status != StatusCode::Success) return status;
  out.Clear();
  status = out.CopyFrom(CachedDocument);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

StatusCode EventObject::TakeDocument(Value::Map& out, uint8_t o1, uint8_t o2, uint8_t o3,
                                     uint32_t* edits) {
  ScopedLock locked(DocumentMutex);
  // Read before the rendering: a set that lands during it counts as a later change.
  const uint32_t current = DocumentEdits.load(std::memory_order_acquire);
  const StatusCode status = RefreshDocument(o1, o2, o3);
  if (status != StatusCode::Success) return status;
  if (edits != nullptr) *edits = current;
  out = std::move(CachedDocument);
  CachedDocument = Value::Map();
  // Not a field change: the count stays, so the document can come back.
  DocumentDirty.store(1, std::memory_order_release);
  return StatusCode::Success;
}

void EventObject::RestoreDocument(Value::Map&& document, uint32_t edits, uint8_t o1, uint8_t o2,
                                  uint8_t o3) {
  ScopedLock locked(DocumentMutex);
  if (!IsDocumentDirty()) return;
  if (DocumentOptions[0] != o1 || DocumentOptions[1] != o2 || DocumentOptions[2] != o3) return;
  // Clean first, then compare: a setter whose count comes after the comparison marks it dirty
  // again after this point.
  MarkDocumentClean();
  if (DocumentEdits.load(std::memory_order_acquire) != edits) {
    DocumentDirty.store(1, std::memory_order_release);
    return;
  }
  CachedDocument = std::move(document);
}

StatusCode EventObject::ReadKdsJson(const std::string&) { return StatusCode::NotImplemented; }
