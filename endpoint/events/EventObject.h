#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CapabilityNames.h"
#include "Mutex.h"
#include "RwLock.h"
#include "StatusCode.h"
#include "Value.h"

// A file-system path value: its text, and the components parsed from it on request. Paths are
// copied between events and caches far more often than their components are read.
class FileSystemPath {
 public:
  FileSystemPath() = default;
  explicit FileSystemPath(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  std::vector<std::string> Components() const;
  bool operator==(const FileSystemPath& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};

inline bool PresenceTest(const uint64_t* words, unsigned bit) {
  return (words[bit / 64] >> (bit % 64)) & 1u;
}
inline void PresenceSet(uint64_t* words, unsigned bit) { words[bit / 64] |= uint64_t{1} << (bit % 64); }
inline void PresenceClear(uint64_t* words, unsigned bit) {
  words[bit / 64] &= ~(uint64_t{1} << (bit % 64));
}

class DataElement;
class DataElementList;
class EventPerformanceMonitor;
class PreviousProcessNested;
class UserGroupNested;
class IoBytesSkippedEntryNested;

using TextList = std::vector<std::string>;

// Value types of the field kinds in the field inventories.
#define NV_KIND_Bool bool
#define NV_KIND_U32 uint32_t
#define NV_KIND_I32 int32_t
#define NV_KIND_U64 uint64_t
#define NV_KIND_I64 int64_t
#define NV_KIND_Time uint64_t
#define NV_KIND_Stat double
#define NV_KIND_Text std::string
#define NV_KIND_Path FileSystemPath
#define NV_KIND_TextList TextList
#define NV_KIND_Caps CapabilitySet
#define NV_KIND_Perf std::shared_ptr<EventPerformanceMonitor>
#define NV_KIND_PreviousList std::vector<PreviousProcessNested>
#define NV_KIND_UserGroupList std::vector<UserGroupNested>
#define NV_KIND_IoSkippedList std::vector<IoBytesSkippedEntryNested>

#define NV_DECLARE_ACCESSORS(name, kind, bit, keyed, merge, copy, element, ...) \
  NV_KIND_##kind Get##name() const;                               \
  void Set##name(const NV_KIND_##kind& value);                    \
  void Set##name(NV_KIND_##kind&& value);                         \
  bool Has##name() const;                                         \
  void Clear##name();
#define NV_DECLARE_MEMBER(name, kind, bit, keyed, merge, copy, element, ...) NV_KIND_##kind name{};

// The common base of events and nested field objects: one field lock over all fields and the
// presence words, and the cached document with its mutex. Lock order: DocumentMutex, then
// FieldLock.
class EventObject {
 public:
  EventObject() = default;
  // New locks and empty documents; the subclass copies its fields and words.
  EventObject(const EventObject&) : EventObject() {}
  EventObject& operator=(const EventObject&) = delete;
  virtual ~EventObject() = default;

  // Document cache: rebuilt through WriteKdsDocument when dirty or asked with other options.
  virtual StatusCode AppendDocumentJson(std::string& out, uint8_t o1, uint8_t o2, uint8_t o3);
  virtual uint64_t DocumentByteSize(uint8_t o1, uint8_t o2, uint8_t o3);
  virtual StatusCode CopyDocument(Value::Map& out, uint8_t o1, uint8_t o2, uint8_t o3);
  // The same document as CopyDocument, moved out of the cache instead of copied; the cache is
  // left to be rebuilt by the next reader. `edits` (optional) receives the edit count the
  // document belongs to, for RestoreDocument.
  StatusCode TakeDocument(Value::Map& out, uint8_t o1, uint8_t o2, uint8_t o3,
                          uint32_t* edits = nullptr);
  // Puts a taken document back as the cache when no field changed since it was taken and no
  // one rebuilt the cache meanwhile; otherwise drops it. The reader only looked at it.
  void RestoreDocument(Value::Map&& document, uint32_t edits, uint8_t o1, uint8_t o2, uint8_t o3);
  virtual StatusCode WriteKdsDocument(uint8_t o1, uint8_t o2, uint8_t o3) = 0;
  // Sets the fields whose keys the KDS JSON text holds; the parser's status when the text is
  // no JSON object, with nothing touched.
  virtual StatusCode ReadKdsJson(const std::string& text);

  bool IsDocumentDirty() const { return DocumentDirty.load(std::memory_order_acquire) != 0; }
  void MarkDocumentDirty() {
    DocumentEdits.fetch_add(1, std::memory_order_acq_rel);
    DocumentDirty.store(1, std::memory_order_release);
  }

  // Whatever is placed here shows up in every document of the object.
  Value::Map BaseDocument;

 protected:
  // With DocumentMutex held: rebuilds the cached document when needed.
  StatusCode RefreshDocument(uint8_t o1, uint8_t o2, uint8_t o3);
  // Starts a rebuild: the cached document becomes a deep copy of the base document.
  void ResetCachedDocument();
  void MarkDocumentClean() { DocumentDirty.store(0, std::memory_order_release); }

  Value::Map CachedDocument;
  Mutex DocumentMutex;
  // Setters mark it without the document mutex, so it is atomic.
  std::atomic<uint8_t> DocumentDirty{1};
  // Grows with every change of a field, so a taken document can tell whether it is still current.
  std::atomic<uint32_t> DocumentEdits{0};
  uint8_t DocumentOptions[3]{};
  mutable RwLock FieldLock;

};
