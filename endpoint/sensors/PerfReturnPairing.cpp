#include "PerfReturnPairing.h"

#include <cstring>

#include "Event.h"
#include "Log.h"
#include "TraceStatus.h"

namespace {

// The value follows the probed function's address and the return address.
constexpr uint64_t kReturnValueAt = 16;

bool HasFourByteValue(ReturnKind kind) { return kind == ReturnKind::U32 || kind == ReturnKind::S32; }
bool HasEightByteValue(ReturnKind kind) { return kind == ReturnKind::U64 || kind == ReturnKind::S64; }

}  // namespace

int32_t ReadReturnValue(const RawRecord& record) {
  int32_t value = -1;
  if (record.firstFieldOffset < 0 ||
      (!HasFourByteValue(record.kind) && !HasEightByteValue(record.kind)) ||
      !record.Field(kReturnValueAt, value)) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return -1;
  }
  return value;
}

bool ReadDynamicString(const RawRecord& record, uint64_t at, std::string_view& text) {
  text = {};
  uint32_t field = 0;
  if (!record.Field(at, field)) {
    return false;
  }
  const uint32_t offset = field & 0xffff;
  const uint32_t length = field >> 16;
  if (length == 0 || static_cast<uint64_t>(offset) + length > record.size) {
    return false;
  }
  const char* start = reinterpret_cast<const char*>(record.data + offset);
  if (start[0] == '\0' || start[length - 1] != '\0') {
    return false;
  }
  text = std::string_view(start, strlen(start));
  return true;
}

bool EntryRecordFits(const RawRecord& record, uint64_t needed) {
  if (record.data == nullptr || record.firstFieldOffset < 0) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return false;
  }
  if (record.size < static_cast<uint64_t>(record.firstFieldOffset) + needed) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return false;
  }
  return true;
}

bool ReturnRecordFits(const RawRecord& record) {
  if (record.data == nullptr || record.firstFieldOffset < 0) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return false;
  }
  const uint64_t value = HasFourByteValue(record.kind) ? 20 : HasEightByteValue(record.kind) ? 24 : 0;
  if (value == 0 || record.size < static_cast<uint64_t>(record.firstFieldOffset) + value) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return false;
  }
  return true;
}

std::shared_ptr<Event> CompleteOnReturn(PendingEventTable& table, ReturnCompletion predicate,
                                        const RawRecord& record, uint32_t pid) {
  if (!ReturnRecordFits(record)) {
    return nullptr;
  }
  const int32_t value = ReadReturnValue(record);
  int32_t tid = 0;
  record.ThreadId(tid);
  std::shared_ptr<Event> event = table.TakeEvent(tid);
  if (event && !predicate(value, tid, pid, event)) {
    return nullptr;
  }
  return event;
}

bool SucceededWithZero(int32_t returnValue, int32_t, uint32_t, std::shared_ptr<Event>&) {
  return returnValue == 0;
}
