#include "EventDocumentSender.h"

#include "DocumentArena.h"
#include "DocumentOutput.h"
#include "DocumentVolumeMonitor.h"
#include "EnrichmentCommon.h"
#include "Entry.h"
#include "EventFilterList.h"
#include "FieldAccess.h"
#include "Log.h"
#include "ProcessCache.h"
#include "UniqueLimits.h"
#include "Value.h"

namespace {

struct TypeRow {
  uint32_t type;
  uint32_t kind;
  uint32_t sendBit;
};

// The send bits of types 10, 15 and 17 are not 1 << (type - 1); the configuration never sets
// them anyway.
constexpr TypeRow kTypes[] = {
    {1, DocumentVolumeMonitor::DnsEvents, 1},
    {2, DocumentVolumeMonitor::FileEvents, 2},
    {3, DocumentVolumeMonitor::NetworkEvents, 4},
    {4, DocumentVolumeMonitor::ProcessEvents, 8},
    {5, DocumentVolumeMonitor::RegistryEvents, 16},
    {7, DocumentVolumeMonitor::SecurityEvents, 64},
    {10, DocumentVolumeMonitor::LibraryEvents, 256},
    {15, DocumentVolumeMonitor::VolumeDeviceEvents, 4096},
    {17, DocumentVolumeMonitor::FileEvents, 16384},
};

constexpr const char* kOperationNames[] = {
    "unknown",     "creation",     "termination",       "already_running", "still_running",
    "exec_event",  "uid_change",   "gid_change",        "session_id_change", "fork_event",
    "remote_thread_event", "unshare", "get_task",       "io",              "memfd_create",
    "shmget",      "ptrace",       "load_module"};

}  // namespace

EventDocumentSender::EventDocumentSender(Collaborators collaborators)
    : with_(std::move(collaborators)) {
  if (!with_.output) with_.output = &Comms::EnqueueRenderedDocument;
}

bool EventDocumentSender::KindOf(uint32_t type, uint32_t& kind, uint32_t& sendBit) {
  for (const TypeRow& row : kTypes) {
    if (row.type == type) {
      kind = row.kind;
      sendBit = row.sendBit;
      return true;
    }
  }
  return false;
}

const char* EventDocumentSender::OperationName(uint32_t opcode) {
  return opcode >= 1 && opcode <= 17 ? kOperationNames[opcode] : kOperationNames[0];
}

void EventDocumentSender::Send(const std::shared_ptr<Event>& event) {
  if (!event) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  Send(event, IsUninstallProcess(event));
}

bool EventDocumentSender::IsUninstallProcess(const std::shared_ptr<Event>& event) {
  return event && FieldAccess::MayUninstallAgent(*event) &&
         EnrichmentCommon::IsAgentUninstallProcess(event);
}

void EventDocumentSender::Send(const std::shared_ptr<Event>& event, bool uninstallProcess) {
  if (!event) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  const uint32_t type = static_cast<uint32_t>(event->GetEventType());
  uint32_t kind = 0;
  uint32_t sendBit = 0;
  if (!KindOf(type, kind, sendBit)) {
    NV_LOG(LogError, "Unknown event document to send, type: %d", static_cast<int>(type));
    return;
  }
  const bool isProcess = event->GetEventType() == EventType::Process;
  std::string operation;
  if (isProcess) {
    operation = "unknown";
    if (event->HasOpcode()) {
      const uint32_t opcode = event->GetOpcode();
      if (opcode < 1 || opcode > 17) {
        NV_LOG(LogError, "Invalid opcode: %d", static_cast<int>(opcode));
      } else {
        operation = OperationName(opcode);
      }
    }
  }

  uint64_t size = 0;
  bool suppressed = true;
  do {
    if (event->HasDiagnostic() && event->GetDiagnostic() && !settings_.EmitDiagnosticFields.Get())
      break;
    if ((sendBit & with_.sendMask->load(std::memory_order_relaxed)) == 0) break;
    if (isProcess && !settings_.EnableCaps.Get()) {
      auto* process = static_cast<ProcessEvent*>(event.get());
      if (process->HasCapPermitted()) {
        process->SetCapPermitted(CapabilitySet{});
        process->ClearCapPermitted();
      }
      if (process->HasCapEffective()) {
        process->SetCapEffective(CapabilitySet{});
        process->ClearCapEffective();
      }
    }
    // The document is built, written and dropped within this call: its values share one arena.
    Value::DocumentArena arena;
    Value::Map document;
    const uint8_t sessionData = EventOptions::Global().SessionData.Get() ? 1 : 0;
    const StatusCode copied = event->TakeDocument(document, sessionData, 0, 0);
    if (copied != StatusCode::Success) {
      // Without its document nothing can be sent or counted.
      NV_TRACE_CLEANUP(copied);
      return;
    }
    // Measured here and, when the document goes out, handed over so that it is not rendered again.
    std::string json;
    json.reserve(jsonSize_.load(std::memory_order_relaxed) + 256);
    if (document.AppendJson(json) != StatusCode::Success) json.clear();
    size = json.size();
    jsonSize_.store(size, std::memory_order_relaxed);
    if (with_.filters->Matches(document)) break;
    if (ExceedsUniqueLimit(event, document)) break;

    const StatusCode sent =
        with_.output(document, json, uninstallProcess);
    if (sent != StatusCode::Success) {
      // The document is lost; only what reached the output is counted.
      NV_TRACE_CLEANUP(sent);
      return;
    }
    suppressed = false;
  } while (false);
  with_.volume->Count(kind, size, suppressed, operation, std::string());
}

bool EventDocumentSender::ExceedsUniqueLimit(const std::shared_ptr<Event>& event,
                                             const Value::Map& document) {
  if (with_.limits->IsEmpty()) return false;
  if (!event->HasPid()) {
    NV_TRACE_CLEANUP(StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore);
    return false;
  }
  std::shared_ptr<ProcessCacheEntry> entry;
  {
    ReadLocked locked(with_.cache->Lock());
    const StatusCode found =
        with_.cache->FindByPid(static_cast<uint32_t>(event->GetPid()), entry, true);
    if (found != StatusCode::Success || !entry) {
      NV_TRACE_CLEANUP(found);
      return false;
    }
  }
  ScopedLock listed(with_.limits->Lock());
  for (const UniqueEventRule& limit : with_.limits->List()) {
    std::string valueKey;
    bool readable = true;
    for (size_t i = 0; i < limit.fields.size(); ++i) {
      std::string value;
      const StatusCode read = Entry::GetStringAtPath(document, limit.fields[i], value);
      if (read != StatusCode::Success) {
        NV_LOG(LogTrace, "Cleanup status (%s) reading %s", StatusCode::GetName(read),
               limit.fields[i].c_str());
        readable = false;
        break;
      }
      if (i != 0) valueKey += "||";
      valueKey += value;
    }
    if (!readable || valueKey.empty()) continue;

    ScopedLock counting(entry->UniquenessLock);
    auto& cache = entry->UniquenessCaches[UniqueLimits::KeyText(limit)];
    if (!cache) {
      cache = CountingCache<std::string, uint64_t>::Create(limit.history, "QueueThread.cpp");
      cache->Put(valueKey, 1);
      continue;
    }
    uint64_t count = 0;
    if (!cache->Get(valueKey, count)) {
      cache->Put(valueKey, 1);
    } else if (count < limit.limit) {
      cache->Put(valueKey, count + 1);
    } else {
      return true;
    }
  }
  return false;
}
