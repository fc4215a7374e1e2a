#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "StatusCode.h"

struct DigestSet;

namespace Value {
class Map;
}

// The document kind a producer hands to the envelope: 1 alert, 2 to 7, 9 and 16 event
// documents (2 file, 4 network, 5 process), 10 host metadata, 11 policy response, 12 metrics,
// 13 diagnostic alert, 14 action response, 15 heartbeat. 0 is no kind.
using DocumentKind = int32_t;

namespace KDS {

// The common fields of every emitted document: message, agent, norvane, kds, data_stream,
// event, host and, for alerts, the rule set. -37 for kind 0, which writes nothing.
StatusCode WriteEnvelope(Value::Map& document, DocumentKind kind);
// The envelope as WriteEnvelope writes it but without `event.sequence`, for many documents of
// one kind made in a row (the alerts of one event); see StartFromEnvelope.
StatusCode WriteEnvelopeTemplate(Value::Map& envelope, DocumentKind kind);
// What WriteEnvelope reads besides the kind, gathered cheaply: equal readings give equal
// envelopes, so a template written for one stays good while the readings stay equal.
struct EnvelopeInputs {
  uint64_t versions = 0;  // of the agent's and host's facts, each only grows
  bool fqdn = false;
  bool extendedHost = false;
  std::shared_ptr<const Value::Map> enrichment;
  std::string streamType, streamDataset, streamNamespace, version, banner;
  bool operator==(const EnvelopeInputs& other) const;
};
EnvelopeInputs ReadEnvelopeInputs(DocumentKind kind);
void ReadEnvelopeInputs(DocumentKind kind, EnvelopeInputs& inputs);
// The template of the kind the calling thread keeps: the same object while the readings stay
// equal, a new one once they differ. Its sections that no writer changes are sealed.
std::shared_ptr<const Value::Map> KeptEnvelope(DocumentKind kind);
// WriteEnvelope for a document that already holds fields of its own: each section no writer
// changes after the envelope (agent, norvane, kds, data_stream, host) that the document lacks
// is shared with the kept template instead of written. Such a document is read, copied or
// cleared, never written into those sections.
StatusCode WriteEnvelopeSharing(Value::Map& document, DocumentKind kind);
// Starts an empty document from such an envelope, as WriteEnvelope would have written it then:
// the sections no writer changes after the envelope (agent, norvane, kds, data_stream, host)
// and the sealed values are shared with it, every other value copied; the document gets the
// next sequence.
void StartFromEnvelope(Value::Map& document, const Value::Map& envelope);
// Whether StartFromEnvelope shares the top-level section of that name.
bool IsSharedSection(std::string_view key);
// The envelope, `@timestamp` and `event.created` at the current real time, and a new
// `event.id`: the head of every document the agent makes about itself. The envelope's status.
StatusCode WriteStampedEnvelope(Value::Map& document, DocumentKind kind);
// `@timestamp` and `event.created` at the current real time.
void StampNow(Value::Map& document);
// Both at that clock reading, which is formatted once.
void StampAt(Value::Map& document, const timespec& now);
void SetMessage(Value::Map& document, std::string&& text);
// The Zivededi section: the isolation the configuration in effect asks for, and the isolation
// now.
void WriteEndpointState(Value::Map& document);

}  // namespace KDS

// The fields the policy adds to every document, from advanced.document_enrichment.fields, kept in
// AgentGlobals. A published map is never changed; a new policy publishes a new one. Get never
// gives an empty pointer: without fields (also after Publish(nullptr)) it gives an empty map.
namespace DocumentEnrichment {

void Publish(std::shared_ptr<const Value::Map> fields);
std::shared_ptr<const Value::Map> Get();

}  // namespace DocumentEnrichment

namespace KDSFile {

// The hash section of a file object: each hash asked for and known is written, every other one
// removed.
StatusCode SetHashes(Value::Map& document, const DigestSet& hashes, bool withMd5, bool withSha1);

}  // namespace KDSFile
