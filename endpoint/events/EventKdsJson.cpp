#include "Event.h"
#include "FieldMacros.h"
#include "KdsDocument.h"

StatusCode Event::ReadKdsJson(const std::string&) { return StatusCode::NotImplemented; }

StatusCode Event::ReadKdsDocument(const std::string& text) {
  Value::Map document;
  const StatusCode status = ParseKdsJson(text, document);
  if (status != StatusCode::Success) return status;
  KdsDocumentReader reader(document);
  ReadEventKeys(reader);
  ReadOwnKeys(reader);
  return StatusCode::Success;
}

void Event::ReadEventKeys(KdsDocumentReader& reader) {
#define NV_FIELD NV_KDS_READ
#include "EventFields.inc"
#undef NV_FIELD
}

void Event::ReadOwnKeys(KdsDocumentReader&) {}

StatusCode ProcessEvent::ReadKdsJson(const std::string& text) { return ReadKdsDocument(text); }

void ProcessEvent::ReadOwnKeys(KdsDocumentReader& reader) {
#define NV_FIELD NV_KDS_READ
#include "ProcessEventFields.inc"
#undef NV_FIELD
}

StatusCode FileEvent::ReadKdsJson(const std::string& text) { return ReadKdsDocument(text); }

void FileEvent::ReadOwnKeys(KdsDocumentReader& reader) {
#define NV_FIELD NV_KDS_READ
#include "FileEventFields.inc"
#undef NV_FIELD
}

StatusCode NetworkEvent::ReadKdsJson(const std::string& text) { return ReadKdsDocument(text); }

void NetworkEvent::ReadOwnKeys(KdsDocumentReader& reader) {
#define NV_FIELD NV_KDS_READ
#include "NetworkEventFields.inc"
#undef NV_FIELD
}

#define NV_DEFINE_NESTED_READER(Class, FIELDS)                  \
  StatusCode Class::ReadKdsJson(const std::string& text) {      \
    Value::Map document;                                        \
    const StatusCode status = ParseKdsJson(text, document);     \
    if (status != StatusCode::Success) return status;           \
    KdsDocumentReader reader(document);                         \
    FIELDS(NV_KDS_READ_NESTED)                                  \
    return StatusCode::Success;                                 \
  }

NV_DEFINE_NESTED_READER(PreviousProcessNested, NV_PREVIOUS_PROCESS_FIELDS)
NV_DEFINE_NESTED_READER(UserGroupNested, NV_USER_GROUP_FIELDS)
NV_DEFINE_NESTED_READER(IoBytesSkippedEntryNested, NV_IO_BYTES_SKIPPED_FIELDS)
