#include "Fanotify.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Cron.h"
#include "EventSources.h"
#include "FanotifyDiagnosis.h"
#include "FanotifyQa.h"
#include "FanotifyRecords.h"
#include "FileCache.h"
#include "MountInfo.h"
#include "Log.h"
#include "PolicyConfig.h"
#include "UserGroupCache.h"
#include "SystemStatus.h"
#include "TraceStatus.h"

namespace {

constexpr uint64_t PermissionMask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_ACCESS_PERM;
constexpr size_t RecordsPerRead = 1024;
constexpr int PollTimeoutMs = 100;
constexpr uint32_t RecheckMs = 20;
constexpr int MaxReadBackoffMs = 1000;

// Failures of the moment (no descriptor or memory for the event): the descriptor stays good.
bool IsTransientFanotifyReadError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

// Only ELF files and the test-signature files are worth scoring.
bool IsScoredContent(int fd) {
  char head[4];
  if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  return memcmp(head, "\x7f" "ELF", 4) == 0 || memcmp(head, "X5O!", 4) == 0;
}

// Open events on the sync consumer's own opens would wait on itself: open and openat fail with
// EPERM on this thread. Other architectures are left alone.
bool RestrictOpenCalls() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 2, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 257, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Off the watchdog thread: a configuration holding the policy core's lock may be joining it.
void ReapplyJob(void*) {
  Cron::Get()->RemoveJob(ReapplyJob);
  PolicyConfig::Reapply();
}

void ScheduleReapply(EventSources& sources) {
  if (sources.reapplyPolicy) {
    sources.reapplyPolicy();
    return;
  }
  Cron* cron = Cron::Get();
  if (cron == nullptr || cron->AddJob(ReapplyJob, nullptr, 1) != 0) {
    NV_LOG(LogError, "Unable to schedule the policy re-application");
  }
}

}  // namespace

FanotifyEvent::~FanotifyEvent() {
  if (fd >= 0) close(fd);
}

Fanotify::Fanotify(FanotifySyncCallback syncCallback, FanotifyAsyncCallback asyncCallback,
                   FanotifyAnsweredCallback answeredCallback, FanotifyKnownCallback knownCallback)
    : syncCallback_(std::move(syncCallback)),
      asyncCallback_(std::move(asyncCallback)),
      answeredCallback_(std::move(answeredCallback)),
      knownCallback_(std::move(knownCallback)) {
  if (syncCallback_ && asyncCallback_) {
    ownPid_ = getpid();
  } else {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
  }
}

Fanotify::~Fanotify() { Reset(); }

std::string Fanotify::GetPathFromFd(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<size_t>(n));
}

StatusCode Fanotify::StartConsumers(bool seccompRestricted) {
  if (!consumersStarted_) seccompRestricted_ = seccompRestricted;
  // A consumer that ended (a failed answer) is brought back, so queued events are answered.
  struct Consumer {
    Thread& thread;
    ThreadBody body;
  };
  for (Consumer c : {Consumer{syncConsumerThread_, SyncEntry}, Consumer{asyncConsumerThread_, AsyncEntry}}) {
    if (c.thread.GetState() == Thread::Finished) {
      c.thread.Join();
      c.thread.Reset();
    }
    if (c.thread.GetState() == Thread::Created) {
      const StatusCode status = c.thread.Start(c.body, this);
      if (status != 0) return status;
    }
  }
  consumersStarted_ = true;
  return 0;
}

StatusCode Fanotify::Start(EventSources& sources) {
  ScopedLock hold(sources.mutex);
  if (sources.watchdogThread.GetState() == Thread::Created) {
    sources.watchdogWake.Reset();
    watchdogSources_ = &sources;
    const StatusCode status = sources.watchdogThread.Start(WatchdogEntry, this);
    if (status != 0) {
      NV_TRACE_CLEANUP(status);
      Stop(sources);
      return status;
    }
  }
  if (running_.load() && readerFailed_.load()) {
    // The reader gave up its descriptor: what is left of that capture goes before a new one.
    {
      ScopedLock marks(sources.markedMountsLock);
      sources.markedMounts.clear();
    }
    Close();
  }
  if (running_.exchange(true)) return 0;
  stopping_ = false;
  readerFailed_ = false;

  StatusCode status = 0;
  if (fd_.load() >= 0) {
    status = StatusCode::UnexpectedFailure;
  } else {
    const int fd = fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT,
                                 O_RDONLY | O_NONBLOCK | O_LARGEFILE);
    if (fd < 0) {
      SystemStatus::Set(errno);
      status = StatusCode::ExternalFailure;
      NV_TRACE_SYSTEM(status);
    } else {
      fd_ = fd;
    }
  }
  if (status == 0) status = WatchMounts(sources);
  if (status == 0) status = StartConsumers(sources.seccompRestricted);
  if (status == 0) status = readerThread_.Start(ReaderEntry, this);
  if (status != 0) {
    Reset();
    NV_TRACE_CLEANUP(status);
    Stop(sources);
    return status;
  }
  return 0;
}

void Fanotify::MountCallback(void* context, const MountInfo& entry, int, int kind) {
  auto* self = static_cast<Fanotify*>(context);
  if (self->sources_ != nullptr) self->OnMountChange(*self->sources_, entry, kind);
}

StatusCode Fanotify::WatchMounts(EventSources& sources) {
  sources_ = &sources;
  sources.mountMonitor.RegisterCallback("Fanotify", &MountCallback, this);
  const int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  const int space = table < 0 ? -1 : open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (space < 0) {
    SystemStatus::Set(errno);
    if (table >= 0) close(table);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  // Without reports the capture goes on unmarked; the descriptors are closed by then.
  const StatusCode status = sources.mountMonitor.AddWatch(table, space);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
  } else {
    watchedTable_ = table;
  }
  return StatusCode::Success;
}

StatusCode Fanotify::Stop(EventSources& sources) {
  ScopedLock hold(sources.mutex);
  sources.watchdogWake.SignalStop();
  if (sources.watchdogThread.GetState() != Thread::Created) {
    sources.watchdogThread.Join();
    sources.watchdogThread.Reset();
  }
  sources.watchdogWake.Reset();
  {
    ScopedLock marks(sources.markedMountsLock);
    sources.markedMounts.clear();
  }
  // A changed restriction needs a new sync consumer: a filter cannot be taken off a thread.
  if (markCached_.load() && (markMask_.load() & FAN_OPEN_PERM) != 0 &&
      sources.seccompRestricted != seccompRestricted_.load()) {
    Reset();
  } else {
    Close();
  }
  return 0;
}

void Fanotify::ClearSyncState() {
  ScopedLock hold(syncStateLock_);
  currentSyncFd_ = -1;
  currentSyncPath_.clear();
  syncEventCount_ = 0;
  syncBusy_ = false;
}

void Fanotify::Close() {
  if (!running_.exchange(false)) return;
  const int old = TakeDescriptor();
  if (old >= 0) {
    const int rc = close(old);
    NV_LOG(LogDebug, "Closed fanotify fd: %d ret(%d)", old, rc);
  }
  syncQueue_.Clear();
  ClearSyncState();
  asyncQueue_.Clear();
  if (readerThread_.IsRunning()) {
    readerThread_.Join();
    readerThread_.Reset();
  }
  if (sources_ != nullptr) {
    sources_->mountMonitor.UnregisterCallback("Fanotify");
    // Each start watches the table afresh: a watch kept from before would report every change
    // twice and hold two descriptors per restart.
    const int table = watchedTable_.exchange(-1);
    if (table >= 0) sources_->mountMonitor.RemoveWatch(table);
  }
  markCached_ = false;
  markFlags_ = 0;
  markMask_ = 0;
}

void Fanotify::Reset() {
  Close();
  stopping_ = true;
  syncQueue_.Shutdown(true);
  asyncQueue_.Shutdown(true);
  consumersStarted_ = false;
  for (Thread* thread : {&syncConsumerThread_, &asyncConsumerThread_}) {
    if (thread->IsRunning()) thread->Join();
    thread->Reset();
  }
  seccompRestricted_ = false;
  if (ownPid_ != -1) ownPid_ = getpid();
  syncQueue_.Reset();
  asyncQueue_.Reset();
  // The dropped events count as handled: the watchdog must see no backlog.
  for (QueueCounters* counters : {&syncCounters_, &asyncCounters_}) {
    counters->progressed = counters->arrived.load();
  }
  ClearSyncState();
}

void Fanotify::IgnoreDatabaseFilesOn(int fd) {
  const uint64_t everything = PermissionMask | FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE | FAN_OPEN |
                              FAN_MODIFY | FAN_ACCESS | FAN_OPEN_EXEC;
  for (const std::string& file : FileCache::DatabaseFiles()) {
    // A companion that does not exist yet has no events to ignore.
    if (fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY,
                      everything, AT_FDCWD, file.c_str()) != 0 &&
        errno != ENOENT) {
      NV_LOG(LogDebug, "Failed to keep fanotify events of %s away: %s", file.c_str(),
             strerror(errno));
    }
  }
}

StatusCode Fanotify::MarkMount(const std::string& path, bool onWriteScan) {
  std::shared_lock<std::shared_mutex> use(fdUseLock_);
  const int fd = fd_.load();
  if (fd < 0) return StatusCode::UnexpectedFailure;
  const uint64_t write = onWriteScan ? FAN_CLOSE_WRITE : 0;
  struct Choice {
    uint64_t flags;
    uint64_t mask;
  };
  std::vector<Choice> choices;
  if (markCached_) {
    const uint64_t mask = (markMask_ & ~static_cast<uint64_t>(FAN_CLOSE_WRITE)) | write;
    choices.push_back({markFlags_, mask});
    if (markFlags_ & FAN_MARK_FILESYSTEM) {
      choices.push_back({(markFlags_ & ~static_cast<uint64_t>(FAN_MARK_FILESYSTEM)) | FAN_MARK_MOUNT, mask});
    }
  } else {
    // Execution-only permission events where the kernel has them, open events otherwise.
    if (!filesystemMarkRefused_) {
      choices.push_back({FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM | write});
      choices.push_back({FAN_MARK_FILESYSTEM, FAN_OPEN_PERM | write});
    }
    choices.push_back({FAN_MARK_MOUNT, FAN_OPEN_PERM | write});
  }
  for (size_t i = 0; i < choices.size(); ++i) {
    const Choice& c = choices[i];
    if (fanotify_mark(fd, FAN_MARK_ADD | static_cast<unsigned>(c.flags), c.mask, AT_FDCWD, path.c_str()) == 0) {
      NV_LOG(LogDebug, "Successfully fanotify_mark'd mount %s", path.c_str());
      // A fallback for one mount leaves the learned combination as it is.
      if (!markCached_ || i == 0) {
        markCached_ = true;
        markFlags_ = c.flags;
        markMask_ = c.mask;
      }
      IgnoreDatabaseFilesOn(fd);
      return 0;
    }
    SystemStatus::Set(errno);
    NV_LOG(LogDebug, "Failed to fanotify_mark mount %s", path.c_str());
  }
  NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
  return StatusCode::ExternalFailure;
}

void Fanotify::OnMountChange(EventSources& sources, const MountInfo& entry, int change) {
  if (change == MountRemoved) {
    ScopedLock hold(sources.markedMountsLock);
    std::erase(sources.markedMounts, entry);
    return;
  }
  if (!entry.parsed) NV_TRACE_SET(StatusCode::UnexpectedFailure);
  const std::string type = entry.parsed ? entry.fsType : std::string();
  bool ignored;
  {
    ScopedLock hold(sources.filesystemListsLock);
    ignored = sources.filesystemLists.IsIgnored(type, !FanotifyQa::IgnoreDefaults());
  }
  const std::string path = entry.GetMountPath();
  if (ignored) {
    NV_LOG(LogDebug, "Ignoring filesystem: %s mounted at %s", type.c_str(), path.c_str());
    return;
  }
  if (MarkMount(path, sources.onWriteScan) != 0) return;
  ScopedLock hold(sources.markedMountsLock);
  sources.markedMounts.push_back(entry);
}

bool Fanotify::Answer(int eventFd, bool allow) {
  fanotify_response response{};
  response.fd = eventFd;
  response.response = allow ? FAN_ALLOW : FAN_DENY;
  std::shared_lock<std::shared_mutex> use(fdUseLock_);
  return write(fd_.load(), &response, sizeof response) == static_cast<ssize_t>(sizeof response);
}

int Fanotify::TakeDescriptor() {
  std::unique_lock<std::shared_mutex> alone(fdUseLock_);
  return fd_.exchange(-1);
}

intptr_t Fanotify::ReaderEntry(void* self) {
  static_cast<Fanotify*>(self)->ReaderMain();
  return 0;
}
intptr_t Fanotify::SyncEntry(void* self) {
  static_cast<Fanotify*>(self)->SyncConsumerMain();
  return 0;
}
intptr_t Fanotify::AsyncEntry(void* self) {
  static_cast<Fanotify*>(self)->AsyncConsumerMain();
  return 0;
}
intptr_t Fanotify::WatchdogEntry(void* self) {
  auto* fanotify = static_cast<Fanotify*>(self);
  fanotify->WatchdogMain(*fanotify->watchdogSources_);
  return 0;
}

void Fanotify::ReaderMain() {
  std::vector<char> buffer(RecordsPerRead * sizeof(fanotify_event_metadata));
  int failedReads = 0;
  while (running_.load() && !stopping_.load()) {
    ssize_t length = -1;
    int error = 0;
    {
      // A descriptor number closed under us could be reused by another file at once.
      std::shared_lock<std::shared_mutex> use(fdUseLock_);
      const int fd = fd_.load();
      if (fd < 0) break;
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, PollTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      if (ready > 0 && injectedReadFailures_.load() > 0) {
        injectedReadFailures_.fetch_sub(1);
        errno = injectedReadError_.load();
      } else if (ready > 0) {
        length = read(fd, buffer.data(), buffer.size());
      }
      error = errno;
    }
    if (length < 0 && (error == EAGAIN || error == EINTR)) continue;
    if (length < 0 && IsTransientFanotifyReadError(error)) {
      if (failedReads++ == 0)
        NV_LOG(LogWarning, "Fanotify read failed (%s), reading on after a pause", strerror(error));
      int waitMs = std::min(MaxReadBackoffMs, 10 << std::min(failedReads, 7));
      while (waitMs > 0 && running_.load() && !stopping_.load()) {
        const int slice = std::min(waitMs, PollTimeoutMs);
        poll(nullptr, 0, slice);
        waitMs -= slice;
      }
      continue;
    }
    if (length >= 0) failedReads = 0;
    if (length < 0 ||
        WalkFanotifyRecords(buffer.data(), length, [this](const FanotifyRecord& record) {
          HandleRecord(record.pid, record.fd, record.mask);
        }) != 0) {
      if (length < 0)
        NV_LOG(LogError, "Fanotify read failed (%s), closing the capture", strerror(error));
      else
        NV_LOG(LogError, "Fanotify returned malformed records, closing the capture");
      readerFailed_ = true;
      // Closing the descriptor lets the kernel allow every pending permission event.
      const int old = TakeDescriptor();
      if (old >= 0) close(old);
      break;
    }
  }
}

void Fanotify::HandleRecord(int32_t pid, int32_t fd, uint64_t mask) {
  auto event = std::make_shared<FanotifyEvent>(pid, fd, mask);
  const bool permission = (mask & PermissionMask) != 0;
  if (pid == ownPid_ || !IsScoredContent(fd)) {
    if (permission) Answer(fd, true);
    return;
  }
  if (permission) {
    // A known file spares the opener the hand-over to the sync consumer and its wake-up.
    if (knownCallback_ && !FanotifyQa::HangSyncPath()) {
      event->path = GetPathFromFd(fd);
      if (knownCallback_(fd, event->path)) {
        Answer(fd, true);
        return;
      }
    }
    // A full queue never makes an opener wait.
    if (!Enqueue(syncQueue_, syncCounters_, event)) Answer(fd, true);
    return;
  }
  Enqueue(asyncQueue_, asyncCounters_, event);
}

bool Fanotify::Enqueue(Mantice::MaxQueue<EventPtr>& queue, QueueCounters& counters,
                       const EventPtr& event) {
  if (!queue.Push(event)) return false;
  ++counters.arrived;
  return true;
}

bool Fanotify::WaitForEvent(Mantice::MaxQueue<EventPtr>& queue, QueueCounters& counters,
                            EventPtr& out) {
  if (!queue.TimedPop(PollTimeoutMs, out)) return false;
  ++counters.progressed;
  return true;
}

void Fanotify::SyncConsumerMain() {
  // A name service lookup may open files on a marked mount and wait on this very thread.
  UserGroupCache::skipSystemLookups = true;
  bool restrictionDecided = false;
  while (!stopping_.load()) {
    EventPtr event;
    if (!WaitForEvent(syncQueue_, syncCounters_, event)) continue;
    if (!event || !running_.load()) continue;
    // Decided at the first event, once the marks are known; a filter stays until the thread ends.
    if (!restrictionDecided) {
      restrictionDecided = true;
      if (seccompRestricted_ && markCached_.load() && (markMask_.load() & FAN_OPEN_PERM) != 0) {
        if (RestrictOpenCalls()) {
          NV_LOG(LogInfo, "Disabled sys_open for the sync consumer");
        } else {
          NV_LOG(LogNotice, "Failed to disable sys_open for the sync consumer");
        }
      }
    }
    const std::string path = event->path.empty() ? GetPathFromFd(event->fd) : event->path;
    {
      ScopedLock hold(syncStateLock_);
      currentSyncFd_ = event->fd;
      currentSyncPath_ = path;
      ++syncEventCount_;
      syncBusy_ = true;
    }
    if (FanotifyQa::HangSyncPath()) {
      // No answer: only closing the descriptor lets the opener go on.
      while (fd_.load() >= 0 && !stopping_.load()) usleep(100000);
      return;
    }
    bool allow = true;
    if (syncCallback_(event->fd, path, event->pid, &allow) != 0) allow = true;
    const bool answered = Answer(event->fd, allow);
    const int answerError = errno;
    // Still busy: the watchdog sees a stall here as one of the callback's.
    if (answeredCallback_) answeredCallback_();
    {
      ScopedLock hold(syncStateLock_);
      syncBusy_ = false;
    }
    if (!answered) {
      if (answerError == EBADF && !running_.load()) continue;
      const int old = TakeDescriptor();
      if (old >= 0) close(old);
      NV_LOG(LogDebug, "Failed to respond to fanotify");
      NV_TRACE_SET(StatusCode::UnexpectedFailure);
      return;
    }
  }
}

void Fanotify::AsyncConsumerMain() {
  while (!stopping_.load()) {
    EventPtr event;
    if (!WaitForEvent(asyncQueue_, asyncCounters_, event)) continue;
    if (!event || !running_.load()) continue;
    asyncCallback_(event->fd, GetPathFromFd(event->fd), event->pid,
                   (event->mask & FAN_CLOSE_WRITE) != 0);
  }
}

void Fanotify::FlushSyncQueue() {
  std::vector<EventPtr> pending;
  syncQueue_.TryPopMany(pending, QueueMaximum);
  syncCounters_.progressed += pending.size();
  if (pending.empty()) {
    NV_LOG(LogWarning, "Did not find any pending sync events");
    return;
  }
  NV_LOG(LogWarning, "Found queued sync events. Allowing ..");
  for (const EventPtr& event : pending) {
    if (!event) continue;
    const std::string path = GetPathFromFd(event->fd);
    NV_LOG(LogWarning, "Allowing queued fanotify sync event for %s from pid %d", path.c_str(),
           event->pid);
    if (!Answer(event->fd, true)) {
      if (errno == EBADF) NV_LOG(LogError, "Bad fanotify fd while allowing queued sync events");
      NV_LOG(LogError, "Failed to respond to fanotify while allowing queued sync events");
      continue;
    }
    ++flushed_;
    NV_LOG(LogWarning, "Moving sync event for %s to async queue ..", path.c_str());
    Enqueue(asyncQueue_, asyncCounters_, event);
  }
}

void Fanotify::WatchdogMain(EventSources& sources) {
  uint32_t strikes = 0;
  const auto sample = [this](uint64_t& count, bool& busy) {
    ScopedLock hold(syncStateLock_);
    count = syncEventCount_;
    busy = syncBusy_;
  };
  while (!sources.watchdogWake.IsStopped()) {
    uint64_t count = 0;
    bool busy = false;
    sample(count, busy);
    bool stalled = busy && count != 0 && count == watchdogSeenCount_.load();
    if (stalled) {
      sources.watchdogWake.Wait(RecheckMs);
      sample(count, busy);
      stalled = busy && count == watchdogSeenCount_.load();
    }
    watchdogSeenCount_ = count;
    if (!stalled) {
      strikes = 0;
    } else {
      int fd = -1;
      std::string path;
      {
        ScopedLock hold(syncStateLock_);
        fd = currentSyncFd_;
        path = currentSyncPath_;
      }
      FanotifyDiagnosis::Run(fd, path);
      const uint32_t n = strikes++;
      if (n == 0) {
        NV_LOG(LogWarning, "No progress is being made, sleeping again.");
      } else if (n == 1) {
        NV_LOG(LogWarning, "No progress is being made, a second time. Clearing out the sync queue.");
        FlushSyncQueue();
      } else {
        NV_LOG(LogError, "No progress is being made, a third time. Killing fanotify.");
        sources.fanotifyDisabled = true;
        // Stop holds the mutex while it joins this thread: give up once it asks us to end.
        while (!sources.mutex.TryLock()) {
          if (sources.watchdogWake.Wait(10) == WaitEvent::Stopped) return;
        }
        Reset();
        sources.mutex.Unlock();
        NV_LOG(LogError, "Fanotify has been disabled because sync events are not being processed.");
        NV_LOG(LogError, "Listed below are the filesystems which were attempted to be marked.");
        {
          ScopedLock marks(sources.markedMountsLock);
          for (const MountInfo& mount : sources.markedMounts) NV_LOG(LogInfo, "%s", mount.line.c_str());
        }
        if (sources.watchdogWake.Wait(sources.watchdogDisabledWaitMs) == WaitEvent::Stopped) return;
        ScheduleReapply(sources);
        strikes = 0;
      }
    }
    sources.watchdogWake.Wait(sources.watchdogIntervalMs);
  }
}
