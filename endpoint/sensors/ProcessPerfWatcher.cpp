#include "ProcessPerfWatcher.h"

#include <unistd.h>

#include <climits>
#include <map>
#include <unordered_map>

#include "Event.h"
#include "EventSources.h"
#include "FdTracker.h"
#include "Log.h"
#include "Mutex.h"
#include "TraceStatus.h"

namespace {

struct PerfThreadTable {
  PlainMutex lock;
  std::unordered_map<int32_t, std::set<int32_t>> threads;
};

PerfThreadTable& PerfLiveThreads() {
  static PerfThreadTable table;
  return table;
}

std::string ProcCwdOf(int32_t pid) {
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

namespace ProcessPerfWatcher {

PendingEventTable& ExitTable() {
  static PendingEventTable table("ProcessPerfWatcher");
  return table;
}

void BindHandlers(ProbeTable& table) {
  for (auto& probe : table) {
    if (probe.name == "DO_EXIT") {
      probe.handler = OnDoExit;
    }
  }
}

void AddThread(int32_t pid, int32_t tid) {
  PerfThreadTable& t = PerfLiveThreads();
  ScopedLock held(t.lock);
  t.threads[pid].insert(tid);
}

bool HasThread(int32_t pid, int32_t tid) {
  PerfThreadTable& t = PerfLiveThreads();
  ScopedLock held(t.lock);
  const auto found = t.threads.find(pid);
  return found != t.threads.end() && found->second.count(tid) != 0;
}

std::shared_ptr<Event> OnForkRecord(int32_t pid, int32_t parentPid) {
  auto event = std::make_shared<ProcessEvent>(false);
  event->SetOpcode(9);
  event->SetParentPid(static_cast<uint32_t>(parentPid));
  event->SetTid(static_cast<uint32_t>(pid));
  return event;
}

std::shared_ptr<Event> OnExitRecord(int32_t tid) { return ExitTable().TakeEvent(tid); }

uint32_t ExitCodeOf(uint64_t code) {
  if ((code & 0x7f) == 0) {
    return static_cast<uint32_t>((code >> 8) & 0xff);
  }
  if ((code & 0x7f) == 0x7f) {
    return static_cast<uint32_t>(code);
  }
  return static_cast<uint32_t>(code & 0x7f);
}

std::shared_ptr<Event> OnDoExit(const RawRecord& record, uint32_t pid) {
  int32_t tid = 0;
  uint64_t code = 0;
  if (!record.ThreadId(tid) || !record.Field(8, code)) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return nullptr;
  }
  {
    PerfThreadTable& t = PerfLiveThreads();
    ScopedLock held(t.lock);
    const auto found = t.threads.find(static_cast<int32_t>(pid));
    if (found != t.threads.end()) {
      found->second.erase(tid);
      if (!found->second.empty()) {
        // Another thread of the process lives on.
        return nullptr;
      }
      t.threads.erase(found);
    }
  }
  auto event = std::make_shared<ProcessEvent>(false);
  event->SetOpcode(2);
  event->SetExitCodeFull(static_cast<uint32_t>(code));
  event->SetExitCode(ExitCodeOf(code));
  ExitTable().Put(tid, event);
  return nullptr;
}

void CompleteEvent(Event& event, bool exitRecord) {
  auto& process = static_cast<ProcessEvent&>(event);
  const int32_t pid = event.GetPid();
  std::string cwd = FdTracker::GetPath(pid, -100, "");
  if (cwd.empty()) {
    cwd = ProcCwdOf(pid);
  }
  if (!cwd.empty()) {
    process.SetWorkingDirectory(FileSystemPath(cwd));
  }
  if (exitRecord) {
    DescriptorCaches& caches = EventSources::Instance().descriptors;
    ScopedLock held(caches.mutex);
    caches.table.Erase(pid);
  }
}

void PruneDead(const std::unordered_set<int32_t>& live) {
  {
    PerfThreadTable& t = PerfLiveThreads();
    ScopedLock held(t.lock);
    for (auto it = t.threads.begin(); it != t.threads.end();) {
      it = live.count(it->first) != 0 ? std::next(it) : t.threads.erase(it);
    }
  }
  DescriptorCaches& caches = EventSources::Instance().descriptors;
  ScopedLock held(caches.mutex);
  for (const int32_t pid : caches.table.Keys()) {
    if (live.count(pid) == 0) {
      caches.table.Erase(pid);
    }
  }
}

void ClearOnStop() {
  PerfThreadTable& t = PerfLiveThreads();
  ScopedLock held(t.lock);
  t.threads.clear();
}

}  // namespace ProcessPerfWatcher
