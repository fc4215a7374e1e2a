#include "PlexonQueueStart.h"

#include <cerrno>

#include "EventTime.h"
#include "Log.h"
#include "Watcher.h"

namespace PlexonQueueStart {

void Attributes(uint32_t requested, int32_t extra, plexon_queue_attr& attr) {
  plexon_queue_default_attr(&attr);
  attr.flags &= ~PLEXON_QF_KPROBE;
  attr.flags |= extra;
  if (requested & CaptureFlags::kProcess) {
    attr.flags |= PLEXON_QF_TTY;
    if (requested & CaptureFlags::kMemory)
      attr.flags |= PLEXON_QF_SHM | PLEXON_QF_PTRACE | PLEXON_QF_MODULE_LOAD;
  }
  if (requested & CaptureFlags::kNetwork) attr.flags |= PLEXON_QF_SOCK;
  if (requested & CaptureFlags::kFile) attr.flags |= PLEXON_QF_FILE;
}

bool Open(const char* watcher, bool running, uint32_t requested, const plexon_queue_attr& attr,
          plexon_queue& queue) {
  if (running) {
    NV_LOG(LogError, "%s is already running. Stop before starting", watcher);
    return false;
  }
  uint64_t ticks = 0;
  if (!EventTime::BootToTicks(0, ticks)) {
    NV_LOG(LogError, "Failed to parse the boot epoch from /proc/stat");
    return false;
  }
  if (!(requested & CaptureFlags::kProcess)) {
    NV_LOG(LogWarning, "No process events requested, not starting %s", watcher);
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return false;
  }
  plexon_queue_attr copy = attr;
  if (plexon_queue_open(&queue, &copy) != 0) {
    NV_LOG(LogError, "Failed to open plexon queue for %s, errno: %d", watcher, errno);
    return false;
  }
  return true;
}

uint32_t Served(uint32_t requested) {
  return CaptureFlags::kProcess |
         (requested & (CaptureFlags::kNetwork | CaptureFlags::kFile | CaptureFlags::kMemory));
}

}  // namespace PlexonQueueStart
