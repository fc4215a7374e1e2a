#pragma once

#include <memory>
#include <string>
#include <vector>

#include "EventObject.h"
#include "NestedEvents.h"

namespace RulqLib {
struct EventRecord;
using ElementPaths = std::vector<std::vector<std::string>>;
}

class ElementShape;
class KdsDocumentReader;
class KdsDocumentWriter;
class ElementTreeBuilder;

enum class EventType : uint32_t { None = 0, File = 2, Network = 3, Process = 4 };

// The part every process, file and network event shares. Fields are reached only through their
// accessors; a Get of an unassigned field reports its key and still returns the stored value.
class Event : public EventObject {
 public:
  Event(EventType type, bool force);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() override;

  // Gives the event an id unless it has one (or always, when forced).
  virtual void ApplyDefaults(bool force);
  // Written by the document writers of the concrete classes.
  StatusCode WriteKdsDocument(uint8_t o1, uint8_t o2, uint8_t o3) override;
  StatusCode ReadKdsJson(const std::string& text) override;
  // The assigned fields as the rules engine's element tree, sorted by name, with the host
  // branch; hidden fields only when asked for. NotImplemented for a plain event.
  virtual StatusCode BuildElementTree(DataElementList& out, bool includeHidden) const;
  // The query engine's record of the event: its tree and the process facts read without it.
  StatusCode BuildEventRecord(std::shared_ptr<RulqLib::EventRecord>& out, bool includeHidden) const;
  // Both trees, without and with hidden fields, from one reading of the fields; what has no
  // hidden field below it is shared by the two.
  StatusCode BuildElementTrees(DataElementList& without, DataElementList& with) const;
  StatusCode BuildEventRecords(std::shared_ptr<RulqLib::EventRecord>& without,
                               std::shared_ptr<RulqLib::EventRecord>& with) const;
  // Whether some assigned field is hidden, so that the trees with and without hidden fields
  // differ; when not, one record serves both.
  bool HasAssignedHiddenFields() const;
  // A record of only the fields at, above or below the given element paths, and the lists
  // that lead to them, with the same facts: enough to learn which rules the event can concern.
  // NotImplemented for a plain event.
  StatusCode BuildProbeRecord(const std::shared_ptr<const RulqLib::ElementPaths>& paths,
                              bool includeHidden, RulqLib::EventRecord& out) const;
  // Whether the event has an element tree at all (not a plain event).
  bool HasElementTree() const { return TreeShape() != nullptr; }

  EventType GetEventType() const { return type_; }
  static void ReportUnassigned(const char* key);

#define NV_FIELD NV_DECLARE_ACCESSORS
#include "EventFields.inc"
#undef NV_FIELD

  // Front insertion, so the newest action or type comes first.
  void AddEventAction(std::string action);
  void AddEventTypeKds(std::string type);

  // Inserts at the position, or at the end when the list is shorter.
  void InsertProcessAncestry(size_t position, std::string uniquePid);
  bool HasEventBit(unsigned bit) const;
  bool HasEventHidden(unsigned bit) const;

  // Members without key or presence bit; never written to documents.
  std::string CgroupPath;
  std::string ContainerId;
  std::string AttestationToken;
  std::string PodUid;
  uint32_t CaptureSource = 0;

 protected:
  friend struct FieldAccess;
  // The id, kind and outcome defaults of the three event classes.
  void ApplyEventClassDefaults(bool force);
  // The tree of the Event part and the class's own fields, whose elements follow from
  // kEventFieldCount on in the shape.
  StatusCode WriteElementTree(const ElementShape& shape, DataElementList& out,
                              bool includeHidden) const;
  void PutEventElements(ElementTreeBuilder& tree, bool includeHidden) const;
  virtual void PutOwnElements(ElementTreeBuilder& tree, bool includeHidden) const;
  // The element shape of the concrete class; nullptr for a plain event.
  virtual const ElementShape* TreeShape() const;
  void FillRecordFacts(RulqLib::EventRecord& record) const;
  virtual bool HasAssignedHiddenOwnFields() const;
  static constexpr size_t kEventFieldCount = 43;
  // The KDS document of the three classes: the base document, the Event keys and the class's
  // own, then the envelope of the document kind. The dirty flag is cleared first, so a setter
  // that races the rendering leads to another one.
  StatusCode RenderKdsDocument(uint8_t sessionData, uint8_t diagnostic, uint8_t third);
  void WriteEventKeys(KdsDocumentWriter& writer) const;
  virtual void WriteOwnKeys(KdsDocumentWriter& writer) const;
  StatusCode ReadKdsDocument(const std::string& text);
  void ReadEventKeys(KdsDocumentReader& reader);
  virtual void ReadOwnKeys(KdsDocumentReader& reader);

 private:
#define NV_FIELD NV_DECLARE_MEMBER
#include "EventFields.inc"
#undef NV_FIELD
  uint64_t presence_[1]{};
  uint64_t hidden_[1]{};
  const EventType type_;
};

class ProcessEvent : public Event {
  friend struct FieldAccess;

 public:
  explicit ProcessEvent(bool force);
  ~ProcessEvent() override;

  void ApplyDefaults(bool force) override;
  StatusCode BuildElementTree(DataElementList& out, bool includeHidden) const override;
  StatusCode WriteKdsDocument(uint8_t o1, uint8_t o2, uint8_t o3) override;
  StatusCode ReadKdsJson(const std::string& text) override;

#define NV_FIELD NV_DECLARE_ACCESSORS
#include "ProcessEventFields.inc"
#undef NV_FIELD

  bool HasProcessBit(unsigned bit) const;

  // Names the real and effective ids from the user and group cache and mirrors ids and names
  // into the process fields; an id without a name clears its name fields.
  void ResolveUserNames();
  void ResolveGroupNames();

  // Folds the source into the target: assigned fields overwrite, the action and type lists
  // append. UnexpectedFailure when either is null.
  static StatusCode MergeFields(ProcessEvent* target, const ProcessEvent* source);
  // Brings the assigned fields over, never appending; leaves out the id, time, performance
  // entry, argument counts and the memfd, shmget and ptrace fields.
  static void CopyFields(ProcessEvent* target, const ProcessEvent* source);

 private:
  void PutOwnElements(ElementTreeBuilder& tree, bool includeHidden) const override;
  const ElementShape* TreeShape() const override;
  bool HasAssignedHiddenOwnFields() const override;
  void WriteOwnKeys(KdsDocumentWriter& writer) const override;
  void ReadOwnKeys(KdsDocumentReader& reader) override;

#define NV_FIELD NV_DECLARE_MEMBER
#include "ProcessEventFields.inc"
#undef NV_FIELD
  uint64_t processPresence_[3]{};
  uint64_t processHidden_[3]{};
};

class FileEvent : public Event {
  friend struct FieldAccess;

 public:
  explicit FileEvent(bool force);
  ~FileEvent() override;

  void ApplyDefaults(bool force) override;
  StatusCode BuildElementTree(DataElementList& out, bool includeHidden) const override;
  StatusCode WriteKdsDocument(uint8_t o1, uint8_t o2, uint8_t o3) override;
  StatusCode ReadKdsJson(const std::string& text) override;

#define NV_FIELD NV_DECLARE_ACCESSORS
#include "FileEventFields.inc"
#undef NV_FIELD

 private:
  void PutOwnElements(ElementTreeBuilder& tree, bool includeHidden) const override;
  const ElementShape* TreeShape() const override;
  bool HasAssignedHiddenOwnFields() const override;
  void WriteOwnKeys(KdsDocumentWriter& writer) const override;
  void ReadOwnKeys(KdsDocumentReader& reader) override;
#define NV_FIELD NV_DECLARE_MEMBER
#include "FileEventFields.inc"
#undef NV_FIELD
  uint64_t filePresence_[1]{};
  uint64_t fileHidden_[1]{};
};

class NetworkEvent : public Event {
  friend struct FieldAccess;

 public:
  explicit NetworkEvent(bool force);
  ~NetworkEvent() override;

  void ApplyDefaults(bool force) override;
  StatusCode BuildElementTree(DataElementList& out, bool includeHidden) const override;
  StatusCode WriteKdsDocument(uint8_t o1, uint8_t o2, uint8_t o3) override;
  StatusCode ReadKdsJson(const std::string& text) override;

#define NV_FIELD NV_DECLARE_ACCESSORS
#include "NetworkEventFields.inc"
#undef NV_FIELD

  // Adds a transfer to the byte total (0 when unassigned) under one write hold.
  void AddTotalInBytes(uint64_t bytes);
  void AddTotalOutBytes(uint64_t bytes);

  bool HasNetworkBit(unsigned bit) const;

  // Set by the kprobe-mode sources on events of sockets they keep in their own tables.
  bool WatcherTracked = false;

  static StatusCode MergeFields(NetworkEvent* target, const NetworkEvent* source);
  static void CopyFields(NetworkEvent* target, const NetworkEvent* source);

 private:
  void PutOwnElements(ElementTreeBuilder& tree, bool includeHidden) const override;
  const ElementShape* TreeShape() const override;
  bool HasAssignedHiddenOwnFields() const override;
  void WriteOwnKeys(KdsDocumentWriter& writer) const override;
  void ReadOwnKeys(KdsDocumentReader& reader) override;

#define NV_FIELD NV_DECLARE_MEMBER
#include "NetworkEventFields.inc"
#undef NV_FIELD
  uint64_t networkPresence_[1]{};
  uint64_t networkHidden_[1]{};
};

std::shared_ptr<FileEvent> MakeFileEvent(bool force);
std::shared_ptr<NetworkEvent> MakeNetworkEvent(bool force);
std::shared_ptr<ProcessEvent> MakeProcessEvent(bool force);
