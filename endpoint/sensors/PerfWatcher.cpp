#include "PerfWatcher.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "EventSources.h"
#include "Log.h"
#include "PerfGroupManager.h"
#include "TraceStatus.h"

namespace {

// TID, TIME, CPU, STREAM_ID and RAW.
constexpr uint64_t kProbeSampleType = PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU |
                                      PERF_SAMPLE_STREAM_ID | PERF_SAMPLE_RAW;
static_assert(kProbeSampleType == 0x686);

}  // namespace

PerfApi PerfApi::Host() {
  PerfApi api;
  api.open = [](perf_event_attr* attr, int pid, int cpu, int group, unsigned long flags) {
    return static_cast<int>(syscall(SYS_perf_event_open, attr, pid, cpu, group, flags));
  };
  api.ioctl = [](int fd, unsigned long request, unsigned long argument) {
    return ::ioctl(fd, request, argument);
  };
  return api;
}

perf_event_attr ProbeEventAttribute(uint32_t tracepointId, bool taskFlag) {
  perf_event_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof(attr);
  attr.config = tracepointId;
  attr.sample_period = 1;
  attr.sample_type = kProbeSampleType;
  attr.read_format = PERF_FORMAT_ID;
  attr.disabled = 1;
  if (taskFlag) {
    attr.task = 1;
    attr.sample_id_all = 1;
  }
  // Counted wake-ups count samples only, so a fork or exit record alone would wait for the next
  // sample; a one-byte watermark is crossed by every record of any type.
  attr.watermark = 1;
  attr.wakeup_watermark = 1;
  return attr;
}

PerfWatcher::PerfWatcher(const ProbeTable& table, size_t count, PerfGroupManager* manager,
                         bool taskFlag)
    : manager_(manager) {
  bool giveTaskFlag = taskFlag;
  for (size_t i = 0; i < count && i < table.size(); ++i) {
    if (table[i].handler == nullptr) {
      continue;
    }
    probes_.push_back(std::make_shared<PerfProbe>(table[i], manager->System(),
                                                  manager->TraceFsRoot(), giveTaskFlag));
    giveTaskFlag = false;
  }
}

PerfWatcher::~PerfWatcher() { Close(); }

StatusCode PerfWatcher::Init() {
  if (initialised_) {
    return StatusCode::Success;
  }
  cpuCount_ = get_nprocs();
  if (cpuCount_ <= 0) {
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  initialised_ = true;
  return StatusCode::Success;
}

StatusCode PerfWatcher::Open() {
  if (!initialised_) {
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  if (open_) {
    return StatusCode::Success;
  }
  // A table none of whose probes has a handler here captures nothing.
  if (probes_.empty()) {
    NV_RETURN_TRACED(StatusCode::NotSupported);
  }
  for (const auto& probe : probes_) {
    const StatusCode status = probe->Prepare();
    if (status != StatusCode::Success) {
      return status;
    }
  }
  EventSources::Instance().activeCaptureBackend = 1;
  const StatusCode status = OpenEvents();
  if (status != StatusCode::Success) {
    Close();
    return status;
  }
  open_ = true;
  return StatusCode::Success;
}

StatusCode PerfWatcher::OpenEvents() {
  const PerfApi& perf = manager_->Perf();
  for (int32_t cpu = 0; cpu < cpuCount_; ++cpu) {
    const int group = manager_->RingDescriptor(static_cast<size_t>(cpu));
    for (const auto& probe : probes_) {
      perf_event_attr attr = ProbeEventAttribute(probe->TracepointId(), probe->TaskFlag());
      const int fd = perf.open(&attr, -1, cpu, group, PERF_FLAG_FD_OUTPUT);
      if (fd < 0) {
        NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
      }
      uint64_t idRead[2] = {0, 0};
      if (read(fd, idRead, sizeof(idRead)) != static_cast<ssize_t>(sizeof(idRead))) {
        close(fd);
        NV_RETURN_TRACED(StatusCode::ExternalFailure);
      }
      if (!probe->Filter().empty() &&
          perf.ioctl(fd, PERF_EVENT_IOC_SET_FILTER,
                     reinterpret_cast<unsigned long>(probe->Filter().c_str())) != 0) {
        close(fd);
        NV_RETURN_SYSTEM(StatusCode::AnIoctlCallFailed, errno);
      }
      if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        close(fd);
        NV_RETURN_SYSTEM(StatusCode::AnIoctlCallFailed, errno);
      }
      manager_->SetHandler(idRead[1], {probe->Handler(), probe->FirstFieldOffset(), probe->Kind()});
      sampleIds_.push_back(idRead[1]);
      descriptors_.push_back(fd);
    }
  }
  return StatusCode::Success;
}

void PerfWatcher::Close() {
  for (const int fd : descriptors_) {
    close(fd);
  }
  descriptors_.clear();
  for (const uint64_t id : sampleIds_) {
    manager_->EraseHandler(id);
  }
  sampleIds_.clear();
  open_ = false;
}
