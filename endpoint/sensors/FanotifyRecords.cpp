#include "FanotifyRecords.h"

#include <sys/fanotify.h>

#include <cstring>

#include "Log.h"

StatusCode WalkFanotifyRecords(const char* data, ssize_t length,
                               const std::function<void(const FanotifyRecord&)>& handle) {
  constexpr ssize_t RecordSize = sizeof(fanotify_event_metadata);
  if (length <= 0 || length % RecordSize != 0) {
    NV_LOG(LogError, "Incorrect data length read from fanotify");
    return StatusCode::InvalidFormat;
  }
  for (ssize_t offset = 0; offset < length; offset += RecordSize) {
    fanotify_event_metadata meta;
    memcpy(&meta, data + offset, sizeof meta);
    if (meta.vers != FANOTIFY_METADATA_VERSION) {
      NV_LOG(LogError, "Unknown fanotify version");
      return StatusCode::InvalidFormat;
    }
    if (meta.fd < 0) continue;  // queue overflow notice
    handle(FanotifyRecord{meta.pid, meta.fd, meta.mask});
  }
  return 0;
}
