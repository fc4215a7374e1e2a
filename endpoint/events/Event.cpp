#include "Event.h"

#include <algorithm>

#include "EventPerformanceMonitor.h"
#include "FieldAccess.h"
#include "FieldMacros.h"
#include "Log.h"
#include "Unique.h"

namespace {

// BehaviorSummaryNetworkIncoming, BehaviorSummaryNetworkOutgoing and Diagnostic.
constexpr uint64_t kHiddenEventFields = (uint64_t{1} << 0) | (uint64_t{1} << 1) | (uint64_t{1} << 6);
constexpr unsigned kArgsCountBit = 5;
constexpr unsigned kParentArgsCountBit = 19;

}  // namespace

#define NV_FIELD(name, kind, bit, keyed, merge, copy, element, ...) \
  NV_DEFINE_ACCESSORS(Event, presence_, name, kind, bit, keyed, copy)
#include "EventFields.inc"
#undef NV_FIELD
#define NV_FIELD(name, kind, bit, keyed, merge, copy, element, ...) \
  NV_DEFINE_ACCESSORS(ProcessEvent, processPresence_, name, kind, bit, keyed, copy)
#include "ProcessEventFields.inc"
#undef NV_FIELD
#define NV_FIELD(name, kind, bit, keyed, merge, copy, element, ...) \
  NV_DEFINE_ACCESSORS(FileEvent, filePresence_, name, kind, bit, keyed, copy)
#include "FileEventFields.inc"
#undef NV_FIELD
#define NV_FIELD(name, kind, bit, keyed, merge, copy, element, ...) \
  NV_DEFINE_ACCESSORS(NetworkEvent, networkPresence_, name, kind, bit, keyed, copy)
#include "NetworkEventFields.inc"
#undef NV_FIELD

Event::Event(EventType type, bool force) : type_(type) {
  hidden_[0] = kHiddenEventFields;
  if (force) Event::ApplyDefaults(true);
}

Event::~Event() = default;

void Event::ReportUnassigned(const char* key) {
  NV_LOG(LogDebug, "Accessing [%s] when unassigned!!!", key);
  NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
}

void Event::ApplyDefaults(bool force) {
  if (!force && HasId()) return;
  SetId(Unique::NextId());
}

void Event::ApplyEventClassDefaults(bool force) {
  Event::ApplyDefaults(force);
  if (force || !HasEventKind()) SetEventKind(std::string("event"));
  if (force || !HasEventOutcome()) SetEventOutcome(std::string("unknown"));
}

StatusCode Event::WriteKdsDocument(uint8_t, uint8_t, uint8_t) {
  return StatusCode::NotImplemented;
}

bool Event::HasEventBit(unsigned bit) const {
  ReadLocked locked(FieldLock);
  return PresenceTest(presence_, bit);
}

bool Event::HasEventHidden(unsigned bit) const {
  ReadLocked locked(FieldLock);
  return PresenceTest(hidden_, bit);
}

void Event::AddEventAction(std::string action) {
  {
    WriteLocked locked(FieldLock);
    EventAction.insert(EventAction.begin(), std::move(action));
    PresenceSet(presence_, 13);
  }
  MarkDocumentDirty();
}

void Event::AddEventTypeKds(std::string type) {
  {
    WriteLocked locked(FieldLock);
    EventTypeKds.insert(EventTypeKds.begin(), std::move(type));
    PresenceSet(presence_, 22);
  }
  MarkDocumentDirty();
}

void Event::InsertProcessAncestry(size_t position, std::string uniquePid) {
  {
    WriteLocked locked(FieldLock);
    if (position > ProcessAncestry.size()) position = ProcessAncestry.size();
    ProcessAncestry.insert(ProcessAncestry.begin() + static_cast<std::ptrdiff_t>(position),
                           std::move(uniquePid));
    PresenceSet(presence_, 30);
  }
  MarkDocumentDirty();
}

ProcessEvent::ProcessEvent(bool force) : Event(EventType::Process, false) {
  PresenceSet(processPresence_, kArgsCountBit);
  PresenceSet(processPresence_, kParentArgsCountBit);
  if (force) ApplyEventClassDefaults(true);
}

ProcessEvent::~ProcessEvent() = default;

void ProcessEvent::ApplyDefaults(bool force) { ApplyEventClassDefaults(force); }

bool ProcessEvent::HasProcessBit(unsigned bit) const {
  ReadLocked locked(FieldLock);
  return PresenceTest(processPresence_, bit);
}

StatusCode ProcessEvent::MergeFields(ProcessEvent* target, const ProcessEvent* source) {
  if (target == nullptr || source == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  FieldAccess::MergeAssigned(*target, *source);
  return StatusCode::Success;
}

void ProcessEvent::CopyFields(ProcessEvent* target, const ProcessEvent* source) {
  if (target == nullptr || source == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  FieldAccess::CopyAssigned(*target, *source);
}

FileEvent::FileEvent(bool force) : Event(EventType::File, false) {
  if (force) ApplyEventClassDefaults(true);
}

FileEvent::~FileEvent() = default;

void FileEvent::ApplyDefaults(bool force) { ApplyEventClassDefaults(force); }

NetworkEvent::NetworkEvent(bool force) : Event(EventType::Network, false) {
  if (force) ApplyEventClassDefaults(true);
}

NetworkEvent::~NetworkEvent() = default;

void NetworkEvent::ApplyDefaults(bool force) { ApplyEventClassDefaults(force); }

void NetworkEvent::AddTotalInBytes(uint64_t bytes) {
  {
    WriteLocked locked(FieldLock);
    TotalInBytes = (PresenceTest(networkPresence_, 4) ? TotalInBytes : 0) + bytes;
    PresenceSet(networkPresence_, 4);
  }
  MarkDocumentDirty();
}

void NetworkEvent::AddTotalOutBytes(uint64_t bytes) {
  {
    WriteLocked locked(FieldLock);
    TotalOutBytes = (PresenceTest(networkPresence_, 5) ? TotalOutBytes : 0) + bytes;
    PresenceSet(networkPresence_, 5);
  }
  MarkDocumentDirty();
}

bool NetworkEvent::HasNetworkBit(unsigned bit) const {
  ReadLocked locked(FieldLock);
  return PresenceTest(networkPresence_, bit);
}

StatusCode NetworkEvent::MergeFields(NetworkEvent* target, const NetworkEvent* source) {
  if (target == nullptr || source == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  FieldAccess::MergeAssigned(*target, *source);
  return StatusCode::Success;
}

void NetworkEvent::CopyFields(NetworkEvent* target, const NetworkEvent* source) {
  if (target == nullptr || source == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  FieldAccess::CopyAssigned(*target, *source);
}

std::shared_ptr<FileEvent> MakeFileEvent(bool force) { return std::make_shared<FileEvent>(force); }

std::shared_ptr<NetworkEvent> MakeNetworkEvent(bool force) {
  return std::make_shared<NetworkEvent>(force);
}

std::shared_ptr<ProcessEvent> MakeProcessEvent(bool force) {
  return std::make_shared<ProcessEvent>(force);
}
