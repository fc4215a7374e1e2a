#include "KDS.h"

#include <atomic>
#include <iterator>
#include <set>
#include <vector>

#include "AgentGlobals.h"
#include "DocumentArena.h"
#include "Environment.h"
#include "Hash.h"
#include "KDSEvent.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "PlatformTime.h"
#include "RwLock.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

// What the envelope writes for one kind beyond the fields every kind gets.
struct KindFields {
  const char* message;
  const char* eventKind;
  const char* eventType;
  const char* categories[2];
  const char* action;
  bool buildBanner;
  bool extendedHost;
  const char* ruleset;
};

constexpr KindFields kAlert = {nullptr, "alert", "info", {"malware", "intrusion_detection"},
                               nullptr, true, true, "production"};
constexpr KindFields kEventDocument = {nullptr, "event", nullptr, {nullptr, nullptr},
                                       nullptr, false, false, nullptr};
constexpr KindFields kMetadata = {"Zivededi metadata", "metric", "info", {"host", nullptr},
                                  "endpoint_metadata", true, true, nullptr};
constexpr KindFields kPolicyResponse = {"Zivededi policy change", "state", "change",
                                        {"host", nullptr}, "endpoint_policy_response", true,
                                        true, nullptr};
constexpr KindFields kMetrics = {"Zivededi metrics", "metric", "info", {"host", nullptr},
                                 "endpoint_metrics", true, true, nullptr};
constexpr KindFields kDiagnosticAlert = {nullptr, "alert", "info",
                                         {"malware", "intrusion_detection"}, nullptr, true, true,
                                         "diagnostic"};
constexpr KindFields kHeartbeat = {"Zivededi heartbeat", "state", "info", {nullptr, nullptr},
                                   "endpoint_heartbeat", false, true, nullptr};
constexpr KindFields kOther = {nullptr, nullptr, nullptr, {nullptr, nullptr},
                               nullptr, false, true, nullptr};

const KindFields& FieldsOf(DocumentKind kind) {
  switch (kind) {
    case 1: return kAlert;
    case 2: case 3: case 4: case 5: case 6: case 7: case 9: case 16: return kEventDocument;
    case 10: return kMetadata;
    case 11: return kPolicyResponse;
    case 12: return kMetrics;
    case 13: return kDiagnosticAlert;
    case 15: return kHeartbeat;
    default: return kOther;
  }
}

std::atomic<uint64_t> documentSequence{0};

// Appends each text the list under the key lacks, keeping the order given.
void AppendMissing(Value::Map& section, const char* key, const std::vector<std::string>& texts) {
  std::set<std::string> present;
  section.CollectStringSet(key, present);
  for (const std::string& text : texts) {
    if (present.insert(text).second) section.AppendString(key, text);
  }
}

void AppendMissing(Value::Map& section, const char* key, const char* const* texts, size_t count) {
  std::vector<std::string> list;
  for (size_t i = 0; i < count; ++i) {
    if (texts[i] != nullptr) list.emplace_back(texts[i]);
  }
  if (!list.empty()) AppendMissing(section, key, list);
}

void WriteHost(Value::Map& document, bool extended) {
  AgentGlobals& globals = AgentGlobals::Instance();
  Value::Map host;
  if (document.GetOrAddMap("host", host) != StatusCode::Success) return;
  host.Reserve(extended ? 8 : 3);
  host.SetString("id", globals.HostId.Get());
  const std::string hostName = globals.HostName.Get();
  std::string name = globals.FqdnEnabled.Get() ? globals.Fqdn.Get() : hostName;
  StringLib::ToLowerInPlace(name);
  host.SetStringMove("name", std::move(name));
  if (extended) {
    host.SetString("architecture", Environment::GetArchitecture());
    AppendMissing(host, "ip", globals.IpAddresses.Get());
    host.SetString("hostname", hostName);
    std::string domain = globals.Domain.Get();
    if (!domain.empty()) host.SetStringMove("domain", std::move(domain));
    AppendMissing(host, "mac", globals.MacAddresses.Get());
  }
  Value::Map os;
  if (host.GetOrAddMap("os", os) != StatusCode::Success) return;
  os.Reserve(extended ? 8 : 1);
  os.SetString("type", "linux");
  if (!extended) return;
  Value::Map ext;
  if (os.GetOrAddMap("Ext", ext) == StatusCode::Success)
    ext.SetString("variant", globals.OsVariant.Get());
  const std::string family = globals.OsFamily.Get();
  os.SetString("family", family);
  os.SetString("platform", family);
  os.SetString("full", globals.OsFull.Get());
  os.SetString("kernel", globals.OsKernel.Get());
  os.SetString("name", "Linux");
  os.SetString("version", globals.OsVersion.Get());
}

}  // namespace

namespace DocumentEnrichment {

void Publish(std::shared_ptr<const Value::Map> fields) {
  AgentGlobals::Instance().CustomDocumentFields.Set(std::move(fields));
}

std::shared_ptr<const Value::Map> Get() {
  if (auto fields = AgentGlobals::Instance().CustomDocumentFields.Get()) return fields;
  // Never destroyed: documents may still be written while the process exits.
  static const auto* empty = new std::shared_ptr<const Value::Map>(std::make_shared<Value::Map>());
  return *empty;
}

}  // namespace DocumentEnrichment

namespace {

uint64_t NextSequence() {
  return (documentSequence.fetch_add(1, std::memory_order_relaxed) + 1) & 0xFFFFFFFFull;
}

constexpr std::string_view kSharedSections[] = {"agent", "norvane", "kds", "data_stream", "host"};

// The kept envelope of a kind with the sections each document takes from it, found once.
struct Kept {
  DocumentKind kind;
  KDS::EnvelopeInputs inputs;
  std::shared_ptr<const Value::Map> envelope;
  Value::Ptr sections[std::size(kSharedSections)];
};

// The kept section goes into the document by reference when the document has no value there
// yet; false when it is written in place.
bool ShareSection(Value::Map& document, const Kept* kept, size_t index) {
  if (kept == nullptr || !kept->sections[index]) return false;
  return document.Add(kSharedSections[index], kept->sections[index]) == StatusCode::Success;
}

// With shared, the sections no writer changes after the envelope come from that envelope of
// the same inputs wherever the document lacks them.
StatusCode WriteEnvelopeFields(Value::Map& document, DocumentKind kind, bool sequence,
                               const Kept* shared = nullptr) {
  std::string streamType, streamDataset, streamNamespace;
  // The kept envelope's readings are those of this very call.
  if (shared == nullptr) DataStreams::Get(kind, streamType, streamDataset, streamNamespace);
  const std::string& type = shared != nullptr ? shared->inputs.streamType : streamType;
  const std::string& dataset = shared != nullptr ? shared->inputs.streamDataset : streamDataset;
  const std::string& ns = shared != nullptr ? shared->inputs.streamNamespace : streamNamespace;
  if (kind == 0) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  const KindFields& fields = FieldsOf(kind);
  AgentGlobals& globals = AgentGlobals::Instance();

  document.Reserve(document.Size() + 8);
  if (const auto enrichment =
          shared != nullptr ? shared->inputs.enrichment : DocumentEnrichment::Get();
      !enrichment->IsEmpty()) {
    const StatusCode status = document.Merge(*enrichment);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
  }

  if (fields.message != nullptr) document.SetString("message", fields.message);

  // A fresh handle per section: GetOrAddMap makes a new section out of the handle's own table.
  if (Value::Map section;
      !ShareSection(document, shared, 0) &&
      document.GetOrAddMap("agent", section) == StatusCode::Success) {
    section.Reserve(4);
    section.SetString("id", globals.AgentId.Get());
    section.SetString("type", "endpoint");
    section.SetString("version", Environment::GetVersion());
    Value::Map build;
    if (fields.buildBanner && section.GetOrAddMap("build", build) == StatusCode::Success)
      build.SetString("original", Environment::GetVersionBanner());
  }

  if (Value::Map section;
      !ShareSection(document, shared, 1) &&
      document.GetOrAddMap("norvane", section) == StatusCode::Success) {
    Value::Map agent;
    if (section.GetOrAddMap("agent", agent) == StatusCode::Success)
      agent.SetString("id", globals.ManagementAgentId.Get());
  }

  if (Value::Map section; !ShareSection(document, shared, 2) &&
                          document.GetOrAddMap("kds", section) == StatusCode::Success)
    section.SetString("version", "8.10.0");

  if (Value::Map section;
      !ShareSection(document, shared, 3) &&
      document.GetOrAddMap("data_stream", section) == StatusCode::Success) {
    section.Reserve(3);
    section.SetString("type", type);
    section.SetString("dataset", dataset);
    section.SetString("namespace", ns);
  }

  if (Value::Map section; document.GetOrAddMap("event", section) == StatusCode::Success) {
    section.Reserve(7);
    if (fields.action != nullptr) section.SetString("action", fields.action);
    AppendMissing(section, "category", fields.categories, 2);
    section.SetString("dataset", dataset);
    if (fields.eventKind != nullptr) section.SetString("kind", fields.eventKind);
    section.SetString("module", "endpoint");
    AppendMissing(section, "type", &fields.eventType, 1);
    if (sequence) section.SetU64("sequence", NextSequence());
  }

  if (!ShareSection(document, shared, 4))
    WriteHost(document, fields.extendedHost || globals.ExtendedHostInformation.Get());

  if (fields.ruleset != nullptr) {
    Value::Map section;
    if (document.GetOrAddMap("rule", section) == StatusCode::Success)
      section.SetString("ruleset", fields.ruleset);
  }
  return StatusCode::Success;
}

bool SharedSection(std::string_view key) {
  return key == "agent" || key == "norvane" || key == "kds" || key == "data_stream" ||
         key == "host";
}

// The calling thread's kept envelope of the kind, made again once its readings differ.
const Kept& KeptOf(DocumentKind kind) {
  thread_local std::vector<Kept> kept;
  thread_local KDS::EnvelopeInputs inputs;
  KDS::ReadEnvelopeInputs(kind, inputs);
  Kept* found = nullptr;
  for (Kept& k : kept) {
    if (k.kind == kind) found = &k;
  }
  if (found != nullptr && found->inputs == inputs) return *found;
  // Kept across documents: not in the arena of the one being built.
  Value::DocumentArena::Outside onHeap;
  auto envelope = std::make_shared<Value::Map>();
  if (const StatusCode status = WriteEnvelopeFields(*envelope, kind, false);
      status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
  }
  for (const auto& [key, value] : envelope->Entries()) {
    if (value && value->GetType() == Value::Type::Map && SharedSection(key)) Value::Seal(*value);
  }
  if (found == nullptr) found = &kept.emplace_back();
  found->kind = kind;
  found->inputs = inputs;
  for (size_t i = 0; i < std::size(kSharedSections); ++i) {
    const Value::Ptr* value = envelope->Find(kSharedSections[i]);
    const bool map = value != nullptr && *value && (*value)->GetType() == Value::Type::Map;
    found->sections[i] = map ? *value : Value::Ptr();
  }
  found->envelope = std::move(envelope);
  return *found;
}

}  // namespace

namespace KDS {

StatusCode WriteEnvelope(Value::Map& document, DocumentKind kind) {
  return WriteEnvelopeFields(document, kind, true);
}

bool EnvelopeInputs::operator==(const EnvelopeInputs& other) const {
  return versions == other.versions && fqdn == other.fqdn && extendedHost == other.extendedHost &&
         enrichment == other.enrichment && streamType == other.streamType &&
         streamDataset == other.streamDataset && streamNamespace == other.streamNamespace &&
         version == other.version && banner == other.banner;
}

EnvelopeInputs ReadEnvelopeInputs(DocumentKind kind) {
  EnvelopeInputs inputs;
  ReadEnvelopeInputs(kind, inputs);
  return inputs;
}

// Every global WriteEnvelopeFields reads; the architecture is fixed for the process. The texts
// are assigned into those already there, so a reading kept per thread allocates nothing.
void ReadEnvelopeInputs(DocumentKind kind, EnvelopeInputs& inputs) {
  const AgentGlobals& g = AgentGlobals::Instance();
  inputs.versions = g.AgentId.Version() + g.ManagementAgentId.Version() + g.HostId.Version() +
                    g.HostName.Version() + g.Fqdn.Version() + g.Domain.Version() +
                    g.IpAddresses.Version() + g.MacAddresses.Version() + g.OsVersion.Version() +
                    g.OsFull.Version() + g.OsVariant.Version() + g.OsFamily.Version() +
                    g.OsKernel.Version();
  inputs.fqdn = g.FqdnEnabled.Get();
  inputs.extendedHost = g.ExtendedHostInformation.Get();
  inputs.enrichment = DocumentEnrichment::Get();
  inputs.streamType.clear();
  inputs.streamDataset.clear();
  inputs.streamNamespace.clear();
  DataStreams::Get(kind, inputs.streamType, inputs.streamDataset, inputs.streamNamespace);
  inputs.version = Environment::GetVersion();
  inputs.banner = Environment::GetVersionBanner();
}

StatusCode WriteEnvelopeTemplate(Value::Map& envelope, DocumentKind kind) {
  return WriteEnvelopeFields(envelope, kind, false);
}

bool IsSharedSection(std::string_view key) { return SharedSection(key); }

std::shared_ptr<const Value::Map> KeptEnvelope(DocumentKind kind) { return KeptOf(kind).envelope; }

StatusCode WriteEnvelopeSharing(Value::Map& document, DocumentKind kind) {
  if (kind == 0) return WriteEnvelopeFields(document, kind, true);
  return WriteEnvelopeFields(document, kind, true, &KeptOf(kind));
}

void StartFromEnvelope(Value::Map& document, const Value::Map& envelope) {
  document.Reserve(envelope.Size() + 8);
  for (const auto& [key, value] : envelope.Entries()) {
    if (!value) continue;
    const bool shared =
        value->IsSealed() || (value->GetType() == Value::Type::Map && SharedSection(key));
    document.Set(key, shared ? value : value->Clone());
  }
  if (Value::Map section; document.GetOrAddMap("event", section) == StatusCode::Success)
    section.SetU64("sequence", NextSequence());
}

StatusCode WriteStampedEnvelope(Value::Map& document, DocumentKind kind) {
  const StatusCode status = WriteEnvelope(document, kind);
  StampNow(document);
  KDSEvent::SetId(document);
  return status;
}

void StampNow(Value::Map& document) {
  timespec now{};
  PlatformTime::GetRealTime(now);
  StampAt(document, now);
}

void StampAt(Value::Map& document, const timespec& now) {
  // One sealed text for both fields: digits and punctuation, nothing to repair or escape.
  auto stamp = std::make_shared<Value::String>(
      KDSUtilities::FormatTimestamp(now.tv_sec, static_cast<uint64_t>(now.tv_nsec)), false);
  Value::Seal(*stamp);
  if (const StatusCode status = document.Set("@timestamp", stamp); status != StatusCode::Success)
    NV_TRACE_CLEANUP(status);
  Value::Map event;
  if (const StatusCode status = document.GetOrAddMap("event", event);
      status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  if (const StatusCode status = event.Set("created", std::move(stamp));
      status != StatusCode::Success)
    NV_TRACE_CLEANUP(status);
}

void SetMessage(Value::Map& document, std::string&& text) {
  const StatusCode status = document.SetStringMove("message", std::move(text));
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

void WriteEndpointState(Value::Map& document) {
  const HostIsolationFlags flags = AgentGlobals::Instance().HostIsolation.Get();
  Value::Map state;
  StatusCode status = document.GetOrAddMap("Zivededi", state);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  Value::Map configuration;
  status = state.GetOrAddMap("configuration", configuration);
  if (status == StatusCode::Success) {
    configuration.SetBool("isolation", flags.configurationInEffect && flags.configurationIsolates);
  } else {
    NV_TRACE_SET(status);
  }
  Value::Map now;
  status = state.GetOrAddMap("state", now);
  if (status == StatusCode::Success) {
    now.SetBool("isolation", flags.isolated);
  } else {
    NV_TRACE_SET(status);
  }
}

}  // namespace KDS

namespace KDSFile {

StatusCode SetHashes(Value::Map& document, const DigestSet& hashes, bool withMd5, bool withSha1) {
  Value::Map section;
  StatusCode status = document.GetOrAddMap("hash", section);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  struct Slot {
    const char* key;
    const std::string& text;
    bool wanted;
  };
  const Slot slots[] = {
      {"sha256", hashes.sha256, true},
      {"sha1", hashes.sha1, withSha1},
      {"md5", hashes.md5, withMd5},
  };
  for (const Slot& slot : slots) {
    if (slot.wanted && !slot.text.empty()) {
      status = section.SetString(slot.key, slot.text);
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    } else {
      section.Remove(slot.key);
    }
  }
  return StatusCode::Success;
}

}  // namespace KDSFile
