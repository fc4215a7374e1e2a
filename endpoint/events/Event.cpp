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

// The presence words of one part of an event, read under one hold of its field lock: a carry
// tests hundreds of rows, most of them unassigned.
template <size_t N>
struct PresenceCopy {
  uint64_t words[N]{};
  PresenceCopy(RwLock& lock, const uint64_t (&from)[N]) {
    ReadLocked locked(lock);
    std::copy(from, from + N, words);
  }
  bool operator()(unsigned bit) const { return PresenceTest(words, bit); }
};

template <class Class>
StatusCode CarryChecked(Class* target, const Class* source, bool merge,
                        void (*carry)(Class&, const Class&, bool)) {
  if (target == nullptr || source == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  carry(*target, *source, merge);
  return StatusCode::Success;
}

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

void Event::CarryEventFields(Event& target, const Event& source, bool merge) {
  const PresenceCopy has(source.FieldLock, source.presence_);
#define NV_FIELD(name, kind, bit, keyed, mergeRule, copyRule, element, ...) \
  NV_CARRY_IF(target, source, merge, name, bit, mergeRule, copyRule, has, HasEventBit);
#include "EventFields.inc"
#undef NV_FIELD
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

void ProcessEvent::CarryFields(ProcessEvent& target, const ProcessEvent& source, bool merge) {
  CarryEventFields(target, source, merge);
  const PresenceCopy has(source.FieldLock, source.processPresence_);
#define NV_FIELD(name, kind, bit, keyed, mergeRule, copyRule, element, ...) \
  NV_CARRY_IF(target, source, merge, name, bit, mergeRule, copyRule, has, HasProcessBit);
#include "ProcessEventFields.inc"
#undef NV_FIELD
}

StatusCode ProcessEvent::MergeFields(ProcessEvent* target, const ProcessEvent* source) {
  return CarryChecked(target, source, true, &ProcessEvent::CarryFields);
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

void NetworkEvent::CarryFields(NetworkEvent& target, const NetworkEvent& source, bool merge) {
  CarryEventFields(target, source, merge);
  const PresenceCopy has(source.FieldLock, source.networkPresence_);
#define NV_FIELD(name, kind, bit, keyed, mergeRule, copyRule, element, ...) \
  NV_CARRY_IF(target, source, merge, name, bit, mergeRule, copyRule, has, HasNetworkBit);
#include "NetworkEventFields.inc"
#undef NV_FIELD
}

StatusCode NetworkEvent::MergeFields(NetworkEvent* target, const NetworkEvent* source) {
  return CarryChecked(target, source, true, &NetworkEvent::CarryFields);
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
