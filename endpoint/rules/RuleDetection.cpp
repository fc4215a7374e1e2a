#include "RuleDetection.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "BehaviorRule.h"
#include "DataElement.h"
#include "EventOptions.h"
#include "EventRecord.h"
#include "KDS.h"
#include "KDSEvent.h"
#include "Log.h"
#include "ProcessCache.h"
#include "ProcessCacheEntry.h"
#include "RwLock.h"
#include "TraceStatus.h"
#include "VM_Filter.h"
#include "Value.h"

namespace RulesEngine {

namespace {

constexpr uint64_t kProcessEventMask = 16;

std::atomic<ProcessCache*> gCache{nullptr};

void CopyRuleObject(const Value::Map& entry, Value::Map& document, bool production) {
  Value::Map target;
  if (document.GetOrAddMap("rule", target) != StatusCode::Success) return;
  Value::Map source;
  if (entry.GetMap("rule", source) == StatusCode::Success) {
    target.CopyFrom(source);
  } else {
    target.Clear();
  }
  target.SetString("ruleset", production ? "production" : "diagnostic");
}

void CopyThreats(const Value::Map& entry, Value::Map& document) {
  Value::Vector* threats = nullptr;
  if (entry.GetVector("threat", threats) != StatusCode::Success) return;
  for (const Value::Ptr& element : threats->Elements()) {
    Value::Map copy;
    if (element && element->GetType() == Value::Type::Map) {
      copy.CopyFrom(static_cast<const Value::Map&>(*element));
    }
    document.AppendMap("threat", copy);
  }
}

void WriteEvents(const RulqLib::QueryMatch& match, const std::vector<std::string>& labels,
                 Value::Map& document, EventDocuments& documents) {
  for (size_t i = 0; i < match.events.size(); ++i) {
    Value::Map event;
    event.Items();
    const RulqLib::EventRecord* record = match.events[i].event.get();
    if (record != nullptr && record->root.GetType() == DataElement::List) {
      const std::shared_ptr<const Value::Map> written = documents.Of(match.events[i].event);
      event.Reserve(written->Size() + 2);
      event.ShareValuesOf(*written);
    } else {
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    }
    event.SetU64("_state", i);
    if (i < labels.size()) event.SetString("_label", labels[i]);
    document.AppendMap("Events", event);
  }
}

void Promote(uint64_t index, Value::Map& document) {
  Value::Map promoted;
  size_t count = 0;
  if (document.GetVectorSize("Events", count) != StatusCode::Success || index >= count) return;
  if (document.GetMapFromArray("Events", static_cast<size_t>(index), promoted) !=
      StatusCode::Success) {
    return;
  }
  for (const auto& [key, value] : promoted.Entries()) {
    if (!value || value->GetType() != Value::Type::Map || document.Contains(key)) continue;
    // Shared with the event, like every value of it: whatever changes one later copies it first.
    if (document.Set(key, value) != StatusCode::Success) {
      NV_LOG(LogError,
             "failed to promote key (%s) from matching Rulq event array to top level "
             "alert",
             key.c_str());
    }
  }
}

// Only when the cached process is the alert's own: a reused pid names another entity.
void CompleteProcess(Value::Map& document, bool production) {
  std::string entityId;
  uint32_t pid = 0;
  if (document.GetAtPath("process.entity_id", entityId) != StatusCode::Success ||
      document.GetAtPath("process.pid", pid) != StatusCode::Success || entityId.empty() ||
      pid == 0) {
    return;
  }
  std::shared_ptr<ProcessCacheEntry> entry;
  {
    ProcessCache* chosen = gCache.load();
    ProcessCache& cache = chosen != nullptr ? *chosen : ProcessCache::Global();
    ReadLocked locked(cache.Lock());
    if (cache.FindByPid(pid, entry, true) != StatusCode::Success || !entry) return;
  }
  if (!entry->HasPid() || static_cast<uint32_t>(entry->GetPid()) != pid || !entry->HasUniquePid() ||
      entry->GetUniquePid() != entityId) {
    return;
  }
  Value::Map copy;
  const uint8_t sessionData = EventOptions::Global().SessionData.Get() ? 1 : 0;
  if (entry->CopyDocument(copy, sessionData, production ? 0 : 1, 0) != StatusCode::Success) {
    return;
  }
  Value::Map cached;
  Value::Map shared;
  if (copy.GetMap("process", cached) != StatusCode::Success ||
      document.GetMap("process", shared) != StatusCode::Success) {
    return;
  }
  // The process object is the promoted event's, which other alerts share: completed in a copy.
  Value::Map own;
  own.Reserve(shared.Size() + cached.Size());
  own.ShareValuesOf(shared);
  own.MergeMissing(cached);
  document.MoveMapIn("process", own);
}

// A list many trees hold (the host branch) is never changed, so its document form is written
// once and shared by the documents of every event that holds it.
const Value::Ptr& SharedListDocument(const std::string& name,
                                     const std::shared_ptr<const DataElementList>& list) {
  struct Kept {
    std::string name;
    std::shared_ptr<const DataElementList> list;  // keeps its address from naming another list
    Value::Ptr section;
  };
  thread_local Kept kept[4];
  thread_local size_t next = 0;
  for (const Kept& k : kept) {
    if (k.list == list && k.name == name) return k.section;
  }
  Kept& k = kept[next++ % std::size(kept)];
  Value::Map holder;
  DataElement::FromSharedList(list).WriteToMap(name, holder, false);
  const Value::Ptr* section = holder.Find(name);
  if (section != nullptr && *section) Value::Seal(**section);
  k = Kept{name, list, section != nullptr ? *section : nullptr};
  return k.section;
}

}  // namespace

void SetDetectionProcessCache(ProcessCache* cache) { gCache = cache; }

std::shared_ptr<const Value::Map> EventDocuments::Of(
    const std::shared_ptr<const RulqLib::EventRecord>& record) {
  for (const auto& [seen, written] : written_) {
    if (seen == record) return written;
  }
  auto written = std::make_shared<Value::Map>();
  written->Reserve(record->root.GetList().Size());
  for (const DataElementEntry& entry : record->root.GetList()) {
    if (const auto* shared = entry.value.SharedList(); shared != nullptr && *shared) {
      if (const Value::Ptr& section = SharedListDocument(entry.name, *shared))
        written->Set(entry.name, section);
      continue;
    }
    entry.value.WriteToMap(entry.name, *written, false);
  }
  // Alerts of the event share its values; a write into one of them copies it first.
  written->SealEntries();
  written_.emplace_back(record, written);
  return written;
}

StatusCode BuildDetection(const BehaviorRule& rule, const RulqLib::QueryMatch& match,
                          std::shared_ptr<Value::Map>& alert, bool production) {
  EventDocuments documents;
  return BuildDetection(rule, match, alert, production, documents);
}

namespace {

constexpr const char* kDetectionTitle = "Malicious Behavior Detection Alert";

const Value::Map& EntryOf(const BehaviorRule& rule) {
  static const Value::Map kNoEntry;
  return rule.entry ? *rule.entry : kNoEntry;
}

// What a rule's alerts hold whatever the match: the event's action, category, code and type,
// the rule object and its threats. The message comes after the events (see BuildDetection).
void WriteRuleFields(const BehaviorRule& rule, Value::Map& document, bool production) {
  Value::Map event;
  if (document.GetOrAddMap("event", event) == StatusCode::Success)
    event.SetString("action", "rule_detection");
  std::string category = "intrusion_detection";
  KDSEvent::AddCategory(document, category);
  std::string code = "behavior";
  KDSEvent::SetCode(document, code);
  // No response action is carried out yet, so a prevent-mode rule has prevented nothing: its
  // alert reads as a detection.
  std::string type = "allowed";
  KDSEvent::AddType(document, type);
  const Value::Map& entry = EntryOf(rule);
  CopyRuleObject(entry, document, production);
  CopyThreats(entry, document);
}

void WriteMessage(const BehaviorRule& rule, Value::Map& document) {
  KDS::SetMessage(document, std::string(kDetectionTitle) + ": " + rule.name);
}

}  // namespace

const DetectionHead& HeadOf(const std::shared_ptr<const BehaviorRule>& rule, bool production,
                            const std::shared_ptr<const Value::Map>& envelope) {
  thread_local std::unordered_map<const BehaviorRule*, DetectionHead> heads[2];
  thread_local size_t sweepAt[2] = {64, 64};
  auto& kept = heads[production ? 1 : 0];
  auto found = kept.find(rule.get());
  if (found != kept.end() && found->second.envelope == envelope) return found->second;
  if (found == kept.end() && kept.size() >= sweepAt[production ? 1 : 0]) {
    // The heads of rules no rule set holds any more (a policy replaced) go first; past a bound
    // all go.
    for (auto it = kept.begin(); it != kept.end();)
      it = it->second.rule.use_count() == 1 ? kept.erase(it) : std::next(it);
    if (kept.size() >= 1024) kept.clear();
    sweepAt[production ? 1 : 0] = std::max<size_t>(64, 2 * kept.size());
  }
  DetectionHead head;
  head.rule = rule;
  head.production = production;
  head.envelope = envelope;
  // Written to as an alert is, so the sections an alert shares with the envelope are shared
  // and the others copied.
  auto document = std::make_shared<Value::Map>();
  if (envelope) {
    document->Reserve(envelope->Size() + 4);
    for (const auto& [key, value] : envelope->Entries()) {
      if (!value) continue;
      const bool shared = value->GetType() == Value::Type::Map && KDS::IsSharedSection(key);
      document->Set(key, shared ? value : value->Clone());
    }
  }
  if (rule) {
    WriteRuleFields(*rule, *document, production);
    WriteMessage(*rule, *document);
    EntryOf(*rule).GetStringVector("labels", head.labels);
  }
  // The alerts share every section of the head; what one of them writes it copies first.
  document->SealEntries();
  head.document = std::move(document);
  DetectionHead& stored = kept[rule.get()];
  stored = std::move(head);
  return stored;
}

StatusCode BuildDetection(const BehaviorRule& rule, const RulqLib::QueryMatch& match,
                          std::shared_ptr<Value::Map>& alert, bool production,
                          EventDocuments& documents, const DetectionHead* head) {
  if (!alert) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  Value::Map& document = *alert;
  std::vector<std::string> ownLabels;
  if (head == nullptr) {
    WriteRuleFields(rule, document, production);
    EntryOf(rule).GetStringVector("labels", ownLabels);
  }
  WriteEvents(match, head != nullptr ? head->labels : ownLabels, document, documents);
  if (head == nullptr) WriteMessage(rule, document);
  Promote(rule.promote, document);
  const bool promotedProcess = rule.promote < match.events.size() &&
                               match.events[rule.promote].event &&
                               match.events[rule.promote].event->kindMask == kProcessEventMask;
  if (!promotedProcess) CompleteProcess(document, production);
  return StatusCode::Success;
}

}  // namespace RulesEngine
