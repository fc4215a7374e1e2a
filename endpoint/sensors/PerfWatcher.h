#pragma once

#include <linux/perf_event.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PerfProbe.h"

class PerfGroupManager;

// The perf system calls of the kprobe mode, replaceable to inject failures.
struct PerfApi {
  std::function<int(perf_event_attr* attr, int pid, int cpu, int group, unsigned long flags)> open;
  std::function<int(int fd, unsigned long request, unsigned long argument)> ioctl;
  static PerfApi Host();
};

// The attribute every probe's events are opened with.
perf_event_attr ProbeEventAttribute(uint32_t tracepointId, bool taskFlag);

// The probes of one table and, once open, one perf event per probe and CPU, each in the group
// of that CPU's ring.
class PerfWatcher {
 public:
  PerfWatcher(const ProbeTable& table, size_t count, PerfGroupManager* manager, bool taskFlag);
  ~PerfWatcher();
  PerfWatcher(const PerfWatcher&) = delete;
  PerfWatcher& operator=(const PerfWatcher&) = delete;

  StatusCode Init();
  StatusCode Open();
  void Close();

  bool IsOpen() const { return open_; }
  const std::vector<std::shared_ptr<PerfProbe>>& Probes() const { return probes_; }
  const std::vector<int>& Descriptors() const { return descriptors_; }

 private:
  StatusCode OpenEvents();

  std::vector<std::shared_ptr<PerfProbe>> probes_;
  bool initialised_ = false;
  bool open_ = false;
  std::vector<uint64_t> sampleIds_;
  PerfGroupManager* manager_;
  std::vector<int> descriptors_;
  int32_t cpuCount_ = 0;
};
