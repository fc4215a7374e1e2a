#include "EventObject.h"

#include "Log.h"

FileSystemPath::FileSystemPath(std::string text) : text_(std::move(text)) {
  size_t start = 0;
  while (start < text_.size()) {
    size_t end = text_.find('/', start);
    if (end == std::string::npos) end = text_.size();
    if (end > start) components_.emplace_back(text_, start, end - start);
    start = end + 1;
  }
}

void EventObject::ResetCachedDocument() {
  CachedDocument.Clear();
  CachedDocument.CopyFrom(BaseDocument);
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

StatusCode EventObject::TakeDocument(Value::Map& out, uint8_t o1, uint8_t o2, uint8_t o3) {
  ScopedLock locked(DocumentMutex);
  const StatusCode status = RefreshDocument(o1, o2, o3);
  if (status != StatusCode::Success) return status;
  out = std::move(CachedDocument);
  CachedDocument = Value::Map();
  MarkDocumentDirty();
  return StatusCode::Success;
}

StatusCode EventObject::ReadKdsJson(const std::string&) { return StatusCode::NotImplemented; }
