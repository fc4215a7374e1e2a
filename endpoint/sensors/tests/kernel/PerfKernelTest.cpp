// The kprobe mode on the running kernel. This kernel has no kprobes, so the kprobe set-up is
// checked to refuse cleanly, and a table of static tracepoints runs the real perf groups, rings,
// merge and dispatch. Each case runs in a forked child with its own mount namespace, where
// tracefs and debugfs are mounted without touching the host's.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Event.h"
#include "EventLoop.h"
#include "EventSources.h"
#include "KernelSupport.h"
#include "PerfGroupManager.h"
#include "PerfIterator.h"
#include "PerfProbeTables.h"
#include "PerfReturnPairing.h"
#include "PerfScratchEvents.h"
#include "ProcessPerfWatcher.h"

namespace {

struct SeenRecord {
  uint32_t pid;
  int64_t tag;
  std::string text;
};

std::mutex gPerfSeenLock;
std::vector<SeenRecord> gPerfSeen;

void RememberRecord(uint32_t pid, int64_t tag, std::string text) {
  std::lock_guard<std::mutex> hold(gPerfSeenLock);
  gPerfSeen.push_back({pid, tag, std::move(text)});
}

std::vector<SeenRecord> SeenSoFar() {
  std::lock_guard<std::mutex> hold(gPerfSeenLock);
  return gPerfSeen;
}

std::shared_ptr<Event> IdleLeader(const RawRecord&, uint32_t) { return nullptr; }

// sys_enter_unlinkat: the system call number, then dfd as the tag.
std::shared_ptr<Event> UnlinkatEntry(const RawRecord& record, uint32_t pid) {
  int64_t dfd = 0;
  if (record.Field(8, dfd)) RememberRecord(pid, dfd, "");
  return nullptr;
}

// sched_process_exec: the file name, the pid and the pid before the exec.
std::shared_ptr<Event> ExecTracepoint(const RawRecord& record, uint32_t pid) {
  std::string_view name;
  int32_t oldPid = 0;
  if (ReadDynamicString(record, 0, name) && record.Field(8, oldPid)) {
    RememberRecord(pid, oldPid, std::string(name));
  }
  return ProcessPerfWatcher::OnExecTracepoint(record, pid);
}

std::mutex gPerfSinkLock;
std::vector<std::shared_ptr<Event>> gPerfSinkEvents;
void KeepPerfSinkEvent(const std::shared_ptr<Event>& event) {
  std::lock_guard<std::mutex> hold(gPerfSinkLock);
  gPerfSinkEvents.push_back(event);
}

bool PerfSinkHolds(const std::shared_ptr<Event>& wanted) {
  std::lock_guard<std::mutex> hold(gPerfSinkLock);
  for (const auto& e : gPerfSinkEvents) {
    if (e == wanted) return true;
  }
  return false;
}

ProbeDefinition TracepointRow(const std::string& dir, PerfRecordHandler handler) {
  ProbeDefinition row;
  row.name = dir;
  row.eventDir = "events/" + dir;
  row.handler = handler;
  return row;
}

ProbeSet TracepointTable() {
  ProbeSet set;
  set.tracepointsOnly = true;
  set.leader = {TracepointRow("syscalls/sys_enter_swapoff", IdleLeader)};
  set.process = {TracepointRow("sched/sched_process_exec", ExecTracepoint)};
  set.file = {TracepointRow("syscalls/sys_enter_unlinkat", UnlinkatEntry)};
  set.descriptor = {TracepointRow("syscalls/sys_enter_getppid", IdleLeader)};
  return set;
}

size_t PerfOpenDescriptorCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Lines of a /proc file holding the text; SIZE_MAX when the file cannot be read.
size_t PerfCountProcLines(const char* path, const std::string& text) {
  std::string content;
  if (ReadTraceFsText(path, content, 1u << 26) != StatusCode::Success) return SIZE_MAX;
  size_t count = 0;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    count += content.compare(start, end - start, text) != 0 &&
             content.substr(start, end - start).find(text) != std::string::npos;
    start = end + 1;
  }
  return count;
}

size_t PerfMappingCount() { return PerfCountProcLines("/proc/self/maps", "perf_event"); }

size_t PerfMountsAt(const std::string& path) {
  return PerfCountProcLines("/proc/self/mounts", " " + path + " ");
}

// A child pinned to a CPU that calls unlinkat(tag) for each byte read from its pipe.
struct PinnedCaller {
  pid_t pid = -1;
  int command = -1;
  int done = -1;

  bool Start(int cpu) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof(set), &set);
      // Only its own two pipe ends, so that the other caller's pipes close when it finishes.
      dup2(in[0], 100);
      dup2(out[1], 101);
      close_range(3, 99, 0);
      close_range(102, ~0U, 0);
      unsigned char tag;
      while (read(100, &tag, 1) == 1) {
        syscall(SYS_unlinkat, 1000 + tag, "", 0);
        if (write(101, &tag, 1) != 1) break;
      }
      _exit(0);
    }
    close(in[0]);
    close(out[1]);
    command = in[1];
    done = out[0];
    return pid > 0;
  }
  bool Call(unsigned char tag) {
    unsigned char back = 0;
    return write(command, &tag, 1) == 1 && read(done, &back, 1) == 1 && back == tag;
  }
  void Finish() {
    close(command);
    close(done);
    waitpid(pid, nullptr, 0);
  }
};

std::string MountTracefs(const std::string& dir, std::string& root) {
  root = dir + "/tracing";
  if (mkdir(root.c_str(), 0700) != 0) return "mkdir failed";
  if (mount("none", root.c_str(), "tracefs", 0, nullptr) != 0) {
    return std::string("skip: tracefs: ") + strerror(errno);
  }
  if (access((root + "/events/syscalls/sys_enter_unlinkat/id").c_str(), R_OK) != 0) {
    return "skip: no system call tracepoints";
  }
  return "";
}

TEST(PerfKernelTest, KprobeSetupWithoutKprobesMountsAndUnmountsDebugfs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExpectPassedOrSkip(RunInPrivateMounts([](const std::string& dir) -> std::string {
    auto system = std::make_shared<KprobeSystem>(KprobeSystem::Host());
    system->tracefsCandidates = {dir + "/absent"};
    system->debugfsMountPoint = dir + "/debug";
    system->debugfsTracing = dir + "/debug/tracing";
    if (mkdir(system->debugfsMountPoint.c_str(), 0700) != 0) return "mkdir failed";
    std::vector<std::string> seen;
    const auto realMount = system->mountDebugfs;
    system->mountDebugfs = [&](const char* target) {
      const int rc = realMount(target);
      seen.push_back(rc == 0 && PerfMountsAt(target) == 1 ? "mounted" : "not mounted");
      return rc;
    };
    PerfGroupManager manager(ProbeSet::Agent(), system, PerfApi::Host());
    const StatusCode status = manager.Setup();
    if (status == StatusCode::Success) return "skip: this kernel has kprobes";
    if (status != StatusCode::NotSupported) return std::string("set-up gave ") + StatusCode::GetName(status);
    if (seen != std::vector<std::string>{"mounted"}) return "debugfs was not mounted";
    if (PerfMountsAt(system->debugfsMountPoint) != 0) return "debugfs left mounted";

    // The agent's own paths, in this namespace only.
    const size_t before = PerfMountsAt("/sys/kernel/debug");
    EventLoop loop;
    PerfGroupManager mode;
    const uint32_t served = mode.Start(CaptureFlags::kProcess | CaptureFlags::kNetwork, 0, loop);
    if (served != 0) return "kprobe mode served " + std::to_string(served);
    if (mode.LastMessage() != " Failed to start kprobe-based events (possibly due to secure boot). ") {
      return "message: [" + mode.LastMessage() + "]";
    }
    if (PerfMountsAt("/sys/kernel/debug") != before) return "debugfs left mounted at /sys/kernel/debug";
    mode.Stop(loop);
    return "";
  }));
}

TEST(PerfKernelTest, TracepointTableRunsTheRealGroupsRingsAndDispatch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExpectPassedOrSkip(RunInPrivateMounts([](const std::string& dir) -> std::string {
    std::string root;
    const std::string mounted = MountTracefs(dir, root);
    if (!mounted.empty()) return mounted;
    auto system = std::make_shared<KprobeSystem>(KprobeSystem::Host());
    system->tracefsCandidates = {root};
    EventSources::Instance().sink = KeepPerfSinkEvent;
    EventLoop loop;
    const size_t descriptorsBefore = PerfOpenDescriptorCount();
    std::thread loopThread([&] { loop.Run(); });
    std::string fault;
    {
      PerfGroupManager manager(TracepointTable(), system, PerfApi::Host());
      const uint32_t served = manager.Start(CaptureFlags::kProcess | CaptureFlags::kFile, 0, loop);
      if (served != (CaptureFlags::kProcess | CaptureFlags::kFile)) {
        fault = "served " + std::to_string(served) + ":" + manager.LastMessage();
      }
      if (fault.empty() && (manager.RingCount() < 4 || PerfMappingCount() != manager.RingCount())) {
        fault = "one mapping per CPU expected";
      }
      // Calls alternating between two CPUs arrive in the order they were made.
      PinnedCaller a, b;
      if (fault.empty() && !(a.Start(2) && b.Start(3))) fault = "callers did not start";
      for (unsigned char tag = 1; fault.empty() && tag <= 20; ++tag) {
        if (!(tag % 2 ? a : b).Call(tag)) fault = "caller failed";
      }
      // Our own samples never reach a handler.
      syscall(SYS_unlinkat, 999, "", 0);
      const uint32_t aPid = static_cast<uint32_t>(a.pid);
      a.Finish();
      b.Finish();
      // A real exec reaches the exec handler with its file name. The child waits until its
      // termination is parked, or its exit record could be handled before there is one.
      int go[2] = {-1, -1};
      if (fault.empty() && pipe(go) != 0) fault = "no pipe";
      const pid_t execChild = fault.empty() ? fork() : -1;
      if (execChild == 0) {
        close(go[1]);
        char byte;
        if (read(go[0], &byte, 1) != 1) _exit(126);
        execl("/bin/true", "true", nullptr);
        _exit(127);
      }
      // The termination parked for a thread is released by its exit record; the exec parked
      // as its entry would is completed by the real tracepoint record.
      auto parked = std::make_shared<ProcessEvent>(false);
      parked->SetOpcode(2);
      auto exec = std::make_shared<PerfProcessEvent>();
      if (execChild > 0) {
        ProcessPerfWatcher::ExitTable().Put(execChild, parked);
        ProcessPerfWatcher::ExecTable().Put(execChild, exec);
        if (write(go[1], "x", 1) != 1) fault = "child not released";
        waitpid(execChild, nullptr, 0);
      } else if (fault.empty()) {
        fault = "fork failed";
      }
      for (int fd : go) {
        if (fd >= 0) close(fd);
      }

      const auto taggedCount = [] {
        size_t n = 0;
        for (const auto& r : SeenSoFar()) n += r.tag > 1000 && r.tag <= 1020;
        return n;
      };
      const auto sawExec = [&] {
        for (const auto& r : SeenSoFar()) {
          if (r.pid == static_cast<uint32_t>(execChild) && r.text == "/bin/true") return true;
        }
        return false;
      };
      const auto allSeen = [&] { return taggedCount() == 20 && sawExec() && PerfSinkHolds(parked); };
      if (fault.empty() && !WaitUntil(allSeen)) {
        fault = "records missing: tagged " + std::to_string(taggedCount()) + " exec " +
                std::to_string(sawExec()) + " exit " + std::to_string(PerfSinkHolds(parked));
      }
      if (fault.empty() && !(exec->execCompleted && exec->GetProcessPath().Text() == "/bin/true")) {
        fault = "exec not completed by its tracepoint";
      }
      std::vector<int64_t> order;
      for (const auto& r : SeenSoFar()) {
        if (r.tag == 999) fault = "own sample dispatched";
        if (r.tag > 1000 && r.tag <= 1020) order.push_back(r.tag - 1000);
      }
      for (size_t i = 0; fault.empty() && i < order.size(); ++i) {
        if (order[i] != static_cast<int64_t>(i + 1)) fault = "out of time order at " + std::to_string(i);
      }
      {
        std::lock_guard<std::mutex> hold(gPerfSinkLock);
        bool forkSeen = false;
        for (const auto& e : gPerfSinkEvents) {
          if (e->CaptureSource != 1) fault = "capture source not 1";
          auto p = std::dynamic_pointer_cast<ProcessEvent>(e);
          forkSeen |= p && p->GetOpcode() == 9 && p->GetPid() == static_cast<int32_t>(aPid) &&
                      p->GetParentPid() == static_cast<uint32_t>(getpid());
        }
        if (fault.empty() && !forkSeen) fault = "fork of our own child not reported";
      }

      // Stop under load: a caller keeps the rings busy while the mode stops.
      const pid_t busy = fork();
      if (busy == 0) {
        for (;;) syscall(SYS_unlinkat, 2000, "", 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      manager.Stop(loop);
      kill(busy, SIGKILL);
      waitpid(busy, nullptr, 0);
      if (fault.empty() && PerfMappingCount() != 0) fault = "a ring stays mapped after stop";
      if (fault.empty() && manager.HandlerCount() != 0) fault = "handlers left after stop";
    }
    loop.SendBreak();
    loopThread.join();
    EventSources::Instance().sink = nullptr;
    if (fault.empty() && PerfOpenDescriptorCount() != descriptorsBefore) {
      fault = "descriptors left: " + std::to_string(PerfOpenDescriptorCount()) + " vs " +
              std::to_string(descriptorsBefore);
    }
    umount2(root.c_str(), MNT_DETACH);
    return fault;
  }));
}

// Tracepoints nothing on the machine calls, so that no sample arrives after the exit record.
ProbeSet QuietTracepointTable() {
  ProbeSet set;
  set.tracepointsOnly = true;
  set.leader = {TracepointRow("syscalls/sys_enter_swapoff", IdleLeader)};
  set.process = {TracepointRow("syscalls/sys_enter_swapon", IdleLeader)};
  set.descriptor = {TracepointRow("syscalls/sys_enter_acct", IdleLeader)};
  return set;
}

TEST(PerfKernelTest, ExitRecordIsDispatchedWithinASecondWithoutAFollowingSample) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ExpectPassedOrSkip(RunInPrivateMounts([](const std::string& dir) -> std::string {
    std::string root;
    const std::string mounted = MountTracefs(dir, root);
    if (!mounted.empty()) return mounted;
    if (access((root + "/events/syscalls/sys_enter_acct/id").c_str(), R_OK) != 0) {
      return "skip: no quiet tracepoints";
    }
    auto system = std::make_shared<KprobeSystem>(KprobeSystem::Host());
    system->tracefsCandidates = {root};
    EventSources::Instance().sink = KeepPerfSinkEvent;
    EventLoop loop;
    std::thread loopThread([&] { loop.Run(); });
    std::string fault;
    {
      PerfGroupManager manager(QuietTracepointTable(), system, PerfApi::Host());
      if (manager.Start(CaptureFlags::kProcess, 0, loop) != CaptureFlags::kProcess) {
        fault = "process events not served: " + manager.LastMessage();
      }
      // Several rounds, so that one lucky wake-up by the fork cannot pass it.
      for (int round = 0; fault.empty() && round < 3; ++round) {
        int go[2];
        if (pipe(go) != 0) {
          fault = "no pipe";
          break;
        }
        const pid_t child = fork();
        if (child == 0) {
          close(go[1]);
          char byte;
          _exit(read(go[0], &byte, 1) == 1 ? 0 : 1);
        }
        close(go[0]);
        auto parked = std::make_shared<ProcessEvent>(false);
        parked->SetOpcode(2);
        if (child > 0) ProcessPerfWatcher::ExitTable().Put(child, parked);
        const auto exited = std::chrono::steady_clock::now();
        if (child < 0 || write(go[1], "x", 1) != 1) fault = "child not released";
        close(go[1]);
        if (child > 0) waitpid(child, nullptr, 0);
        while (fault.empty() && !PerfSinkHolds(parked) &&
               std::chrono::steady_clock::now() - exited < std::chrono::seconds(3)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - exited);
        if (fault.empty() && (!PerfSinkHolds(parked) || waited > std::chrono::seconds(1))) {
          fault = "exit dispatched after " + std::to_string(waited.count()) + " ms in round " +
                  std::to_string(round);
        }
      }
      manager.Stop(loop);
    }
    loop.SendBreak();
    loopThread.join();
    EventSources::Instance().sink = nullptr;
    umount2(root.c_str(), MNT_DETACH);
    return fault;
  }));
}

}  // namespace
