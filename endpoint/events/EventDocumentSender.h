#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Event.h"
#include "EventOptions.h"
#include "StatusCode.h"

class DocumentVolumeMonitor;
class EventFilterList;
class ProcessCache;
class UniqueLimits;
namespace Value {
class Map;
}

// Turns a finished event into its KDS document and hands it to the output, unless its type is
// not sent, it is a hidden diagnostic event, an event filter list matches it or its process has
// used up a uniqueness limit. Every document sent or suppressed is counted by kind. Runs on the
// enrichment thread.
class EventDocumentSender {
 public:
  // Comms::EnqueueRenderedDocument unless a test puts its own consumer in. `json` is the
  // document's compact JSON text, which the consumer may take over.
  using Output = std::function<StatusCode(Value::Map& document, std::string& json, bool mark)>;

  struct Collaborators {
    ProcessCache* cache;
    EventFilterList* filters;
    UniqueLimits* limits;
    DocumentVolumeMonitor* volume;
    // The event types whose documents go out, bit 1 << (type - 1); the events configuration
    // fills it.
    const std::atomic<uint32_t>* sendMask;
    Output output;
  };

  // The section options the sender alone reads.
  struct Settings {
    RelaxedOption<bool> EmitDiagnosticFields;  // advanced.events.hidden.emit_diagnostic_fields
    RelaxedOption<bool> EnableCaps;            // advanced.events.enable_caps
  };

  explicit EventDocumentSender(Collaborators collaborators);
  EventDocumentSender(const EventDocumentSender&) = delete;
  EventDocumentSender& operator=(const EventDocumentSender&) = delete;

  void Send(const std::shared_ptr<Event>& event);
  // The same for a caller that has asked IsUninstallProcess already.
  void Send(const std::shared_ptr<Event>& event, bool uninstallProcess);
  // EnrichmentCommon::IsAgentUninstallProcess, its path and name not read when the command
  // line cannot ask for it.
  static bool IsUninstallProcess(const std::shared_ptr<Event>& event);

  Settings& GetSettings() { return settings_; }

  // Document kind and send bit of an event type; false for a type that is never sent.
  static bool KindOf(uint32_t type, uint32_t& kind, uint32_t& sendBit);
  // The statistics name of a process opcode; "unknown" outside 1 to 17.
  static const char* OperationName(uint32_t opcode);

 private:
  // True when a uniqueness limit of the event's process suppresses the document.
  bool ExceedsUniqueLimit(const std::shared_ptr<Event>& event, const Value::Map& document);

  Collaborators with_;
  Settings settings_;
  // The last document's JSON size: the next text is reserved at once instead of grown.
  std::atomic<size_t> jsonSize_{0};
};
