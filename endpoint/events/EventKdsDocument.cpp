#include "Event.h"
#include "FieldMacros.h"
#include "KDS.h"
#include "KdsDocument.h"

namespace {

constexpr size_t kRootSections = 20;

}  // namespace

StatusCode Event::RenderKdsDocument(uint8_t sessionData, uint8_t diagnostic, uint8_t third) {
  MarkDocumentClean();
  ResetCachedDocument();
  // Room for every root key of the largest event and of the envelope: the root never grows.
  CachedDocument.Reserve(CachedDocument.Size() + kRootSections);
  KdsDocumentWriter writer(CachedDocument, sessionData, diagnostic, third);
  WriteEventKeys(writer);
  WriteOwnKeys(writer);
  if (HasEventDocType())
    KDS::WriteEnvelopeSharing(CachedDocument, static_cast<DocumentKind>(GetEventDocType()));
  return StatusCode::Success;
}

void Event::WriteEventKeys(KdsDocumentWriter& writer) const {
  ReadLocked locked(FieldLock);
  const KdsPresence gate{presence_};
#define NV_FIELD NV_KDS_WRITE
#include "EventFields.inc"
#undef NV_FIELD
}

void Event::WriteOwnKeys(KdsDocumentWriter&) const {}

StatusCode ProcessEvent::WriteKdsDocument(uint8_t o1, uint8_t o2, uint8_t o3) {
  return RenderKdsDocument(o1, o2, o3);
}

void ProcessEvent::WriteOwnKeys(KdsDocumentWriter& writer) const {
  ReadLocked locked(FieldLock);
  const KdsPresence gate{processPresence_};
#define NV_FIELD NV_KDS_WRITE
#include "ProcessEventFields.inc"
#undef NV_FIELD
}

StatusCode FileEvent::WriteKdsDocument(uint8_t o1, uint8_t o2, uint8_t o3) {
  return RenderKdsDocument(o1, o2, o3);
}

void FileEvent::WriteOwnKeys(KdsDocumentWriter& writer) const {
  ReadLocked locked(FieldLock);
  const KdsPresence gate{filePresence_};
#define NV_FIELD NV_KDS_WRITE
#include "FileEventFields.inc"
#undef NV_FIELD
}

StatusCode NetworkEvent::WriteKdsDocument(uint8_t o1, uint8_t o2, uint8_t o3) {
  return RenderKdsDocument(o1, o2, o3);
}

void NetworkEvent::WriteOwnKeys(KdsDocumentWriter& writer) const {
  ReadLocked locked(FieldLock);
  const KdsPresence gate{networkPresence_};
#define NV_FIELD NV_KDS_WRITE
#include "NetworkEventFields.inc"
#undef NV_FIELD
}
