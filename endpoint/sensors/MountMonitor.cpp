#include "MountMonitor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Log.h"
#include "StringLib.h"
#include "SystemStatus.h"
#include "TraceStatus.h"

namespace {

constexpr uint64_t kMaxTableBytes = 1ull << 30;

StatusCode LinkOf(int fd, std::string& target) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[4096];
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) {
    SystemStatus::Set(errno);
    return StatusCode::NotFound;
  }
  target.assign(buffer, static_cast<size_t>(n));
  return StatusCode::Success;
}

StatusCode ReadWhole(int fd, std::string& text) {
  if (lseek(fd, 0, SEEK_SET) < 0) {
    SystemStatus::Set(errno);
    return StatusCode::ExternalFailure;
  }
  text.clear();
  char chunk[16384];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SystemStatus::Set(errno);
      return StatusCode::ExternalFailure;
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxTableBytes) return StatusCode::UnexpectedFailure;
    text.append(chunk, static_cast<size_t>(n));
  }
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return StatusCode::Success;
}

}  // namespace

MountMonitor::~MountMonitor() { Stop(); }

StatusCode MountMonitor::Start() {
  if (thread_.IsRunning()) return StatusCode::Success;
  if (epollFd_.load() >= 0) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) {
    SystemStatus::Set(errno);
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  // A stop writes here, so it need not wait out the epoll time-out.
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake;
  if (wake < 0 || epoll_ctl(fd, EPOLL_CTL_ADD, wake, &event) != 0) {
    SystemStatus::Set(errno);
    if (wake >= 0) close(wake);
    close(fd);
    NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  wakeFd_ = wake;
  epollFd_ = fd;
  thread_.Reset();
  const StatusCode status = thread_.Start(&Run, this);
  if (status != StatusCode::Success) {
    epollFd_ = -1;
    close(fd);
    close(wakeFd_);
    wakeFd_ = -1;
    NV_TRACE_CLEANUP(status);
  }
  return status;
}

void MountMonitor::Stop() {
  if (thread_.IsRunning()) {
    stop_.exchange(true);
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
    thread_.Join();
    close(wakeFd_);
    wakeFd_ = -1;
    thread_.Reset();
    stop_ = false;
  }
  ScopedLock hold(tableLock_);
  for (const auto& [mountInfoFd, namespaceFd] : watched_) {
    close(mountInfoFd);
    if (namespaceFd > 0) close(namespaceFd);
  }
  watched_.clear();
  tables_.clear();
  if (epollFd_.load() >= 0) NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
}

StatusCode MountMonitor::RegisterCallback(const std::string& name, Callback callback,
                                          void* context) {
  ScopedLock hold(callbackLock_);
  if (callbacks_.count(name) != 0) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  callbacks_[name] = Registration{callback, context};
  return StatusCode::Success;
}

void MountMonitor::UnregisterCallback(const std::string& name) {
  ScopedLock hold(callbackLock_);
  callbacks_.erase(name);
}

size_t MountMonitor::CallbackCount() {
  ScopedLock hold(callbackLock_);
  return callbacks_.size();
}

size_t MountMonitor::WatchCount() {
  ScopedLock hold(tableLock_);
  return watched_.size();
}

StatusCode MountMonitor::AddWatch(int mountInfoFd, int namespaceFd) {
  const auto fail = [&](StatusCode status) {
    if (mountInfoFd >= 0) close(mountInfoFd);
    if (namespaceFd >= 0) close(namespaceFd);
    NV_TRACE_CLEANUP(status);
    return status;
  };
  std::string target;
  StatusCode status = LinkOf(mountInfoFd, target);
  if (status != StatusCode::Success) return fail(status);
  static const std::string kSuffix = "mountinfo";
  if (target.size() < kSuffix.size() ||
      target.compare(target.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return fail(StatusCode::InvalidParameter);
  status = LinkOf(namespaceFd, target);
  if (status != StatusCode::Success) return fail(status);
  if (target.rfind("mnt:[", 0) != 0) return fail(StatusCode::InvalidParameter);
  for (uint32_t i = 0; epollFd_.load() < 0 && i < epollWaitTries; ++i) usleep(1000);
  const int epollFd = epollFd_.load();
  if (epollFd < 0) return fail(StatusCode::InvalidState);

  ScopedLock hold(tableLock_);
  if (tables_.count(mountInfoFd) != 0 || watched_.count(mountInfoFd) != 0)
    return fail(StatusCode::UnexpectedFailure);
  epoll_event event{};
  event.events = EPOLLPRI;
  event.data.fd = mountInfoFd;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, mountInfoFd, &event) != 0) {
    SystemStatus::Set(errno);
    return fail(StatusCode::ExternalFailure);
  }
  watched_[mountInfoFd] = namespaceFd;
  status = ProcessChange(mountInfoFd);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return StatusCode::Success;
}

void MountMonitor::RemoveWatch(int mountInfoFd) {
  ScopedLock hold(tableLock_);
  const auto found = watched_.find(mountInfoFd);
  if (found == watched_.end()) return;
  const int epollFd = epollFd_.load();
  if (epollFd >= 0) epoll_ctl(epollFd, EPOLL_CTL_DEL, mountInfoFd, nullptr);
  close(mountInfoFd);
  if (found->second > 0) close(found->second);
  watched_.erase(found);
  tables_.erase(mountInfoFd);
}

StatusCode MountMonitor::ProcessChange(int mountInfoFd) {
  if (mountInfoFd < 0) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  std::string text;
  StatusCode status = ReadWhole(mountInfoFd, text);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  std::vector<std::string> lines;
  status = StringLib::Split(text, '\n', lines);
  if (status != StatusCode::Success) return status;
  std::set<MountInfo> current;
  for (std::string& line : lines) {
    MountInfo entry;
    entry.line = std::move(line);
    current.insert(std::move(entry));
  }
  std::vector<MountInfo> removed, added;
  int namespaceFd = 0;
  {
    ScopedLock hold(tableLock_);
    const std::set<MountInfo>& previous = tables_[mountInfoFd];
    for (const MountInfo& entry : previous)
      if (current.count(entry) == 0) removed.push_back(entry);
    for (const MountInfo& entry : current)
      if (previous.count(entry) == 0) added.push_back(entry);
    auto found = watched_.find(mountInfoFd);
    if (found == watched_.end()) found = watched_.emplace(mountInfoFd, 0).first;
    namespaceFd = found->second;
    tables_[mountInfoFd] = std::move(current);
  }
  ScopedLock hold(callbackLock_);
  for (const auto& [changes, kind] : {std::pair{&removed, int{Removed}}, std::pair{&added, int{Added}}}) {
    for (const MountInfo& entry : *changes) {
      MountInfo parsed = entry;
      if (parsed.Parse() != StatusCode::Success) continue;
      for (const auto& [name, registration] : callbacks_)
        registration.callback(registration.context, parsed, namespaceFd, kind);
    }
  }
  return StatusCode::Success;
}

intptr_t MountMonitor::Run(void* monitor) {
  static_cast<MountMonitor*>(monitor)->Loop();
  return 0;
}

void MountMonitor::Loop() {
  const int epollFd = epollFd_.load();
  while (!stop_.load()) {
    epoll_event events[1];
    const int n = epoll_wait(epollFd, events, 1, static_cast<int>(epollTimeoutMs));
    if (n == 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0) {
      SystemStatus::Set(errno);
      NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
      break;
    }
    if (n > 1) {
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      break;
    }
    if (events[0].data.fd == wakeFd_) continue;
    ProcessChange(events[0].data.fd);
  }
  epollFd_ = -1;
  close(epollFd);
}
