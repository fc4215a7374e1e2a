#include "DocumentLogging.h"

#include <time.h>

#include "Dir.h"
#include "File.h"
#include "InstallPaths.h"
#include "Log.h"
#include "System.h"
#include "TraceStatus.h"
#include "UnicodeString.h"

namespace DocumentLogging {

namespace {

uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

std::string Join(const std::string& directory, const char* name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

StatusCode HostIdentifier(std::string& id) {
  UnicodeString identifier;
  StatusCode status = System::GenerateSystemUuid(identifier);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  size_t length = 0;
  const char* text = identifier.GetUtf8(false, &length);
  if (!text) NV_RETURN_TRACED(StatusCode::InvalidFormat);
  id.assign(text, length);
  return StatusCode::Success;
}

void JoinAndReset(Thread& thread) {
  if (thread.GetState() == Thread::Created) return;
  thread.Join();
  thread.Reset();
}

}  // namespace

Environment Environment::Defaults() {
  Environment environment;
  environment.hostId = HostIdentifier;
  environment.stateDirectory = [] { return InstallLib::GetStateDirectory(); };
  environment.pruneFlushed = [] { return true; };
  environment.smallRollover = [] { return false; };
  environment.wait = [](Condition& condition, uint32_t ms) { return condition.TimedWait(ms); };
  return environment;
}

Logger::Logger(Environment env) : environment(std::move(env)) {}

Logger::~Logger() { Stop(); }

std::string Logger::GetDirectory() const {
  const std::string directory = Join(environment.stateDirectory(), "documents");
  NV_LOG(LogDebug, "Document logging directory is: %s", directory.c_str());
  return directory;
}

bool Logger::IsOverDirectoryLimit() const {
  uint64_t total = 0;
  Dir::GetTotalSize(GetDirectory(), total);
  if (total >= kDirectoryLimit) {
    NV_LOG(LogWarning, "Too much data is cached in the document store directory (%zu >= %zu)",
           static_cast<size_t>(total), static_cast<size_t>(kDirectoryLimit));
    return true;
  }
  NV_LOG(LogDebug, "Document logging directory size: %zu", static_cast<size_t>(total));
  return false;
}

std::string Logger::PruneUpToId() {
  ScopedLock locked(pruneLock_);
  return pruneUpToId_;
}

void Logger::SetPruneUpToId(const std::string& id) {
  ScopedLock locked(pruneLock_);
  pruneUpToId_ = id;
}

StatusCode Logger::Enqueue(const std::shared_ptr<Document>& document) {
  if (!queue.Push(document)) {
    refused.Add();
    refused.Report(MonotonicMs());
    NV_RETURN_TRACED(StatusCode::QueueFull);
  }
  return StatusCode::Success;
}

void Logger::RemoveOldLogs() const {
  const std::string state = environment.stateDirectory();
  if (state.empty()) return;
  std::vector<std::string> files;
  Dir::List(state, files, true);
  for (const std::string& path : files) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.rfind("documents-", 0) != 0) continue;
    NV_LOG(LogInfo, "Cleaning up old document log %s", path.c_str());
    File::Remove(path);
  }
}

StatusCode Logger::Start() {
  RemoveOldLogs();
  stopping.store(false);
  interval.store(5);
  storage.CloseAll();
  std::string hostId;
  KeyInfo key;
  StatusCode status = environment.hostId(hostId);
  if (status == StatusCode::Success)
    status = LogStorage::GenerateKey(hostId, environment.ivDigestByte, key);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to generate document log key");
    Stop();
    NV_RETURN_TRACED(status);
  }
  if ((status = storage.LoadExisting(GetDirectory(), key)) != StatusCode::Success) {
    Stop();
    NV_RETURN_TRACED(status);
  }
  queue.Reset();
  TLogStore::SetShutdownFlag(&stopping);
  if ((status = writer.Start(WriterThread, this)) != StatusCode::Success ||
      (status = maintainer.Start(MaintenanceThread, this)) != StatusCode::Success) {
    Stop();
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

void Logger::Stop() {
  maintenance.Lock();
  stopping.store(true);
  maintenance.Broadcast();
  maintenance.Unlock();
  JoinAndReset(maintainer);
  // Closed, not cleared: the writer still writes what intake accepted, within its drain time.
  queue.Shutdown(false);
  JoinAndReset(writer);
  queue.Clear();
  storage.CloseAll();
  TLogStore::SetShutdownFlag(nullptr);
}

intptr_t WriterThread(void* argument) {
  auto* logger = static_cast<Logger*>(argument);
  if (!logger) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  const Environment& environment = logger->environment;
  bool unsynced = false;
  uint64_t unsyncedSince = 0;
  uint64_t drainUntil = 0;
  auto sync = [&] {
    const StatusCode status = logger->storage.SyncCurrent();
    if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
    unsynced = false;
  };
  for (;;) {
    if (logger->stopping.load()) {
      const uint64_t now = MonotonicMs();
      if (drainUntil == 0) drainUntil = now + environment.drainMs;
      if (now >= drainUntil) break;
    }
    std::shared_ptr<Document> document;
    // With documents not yet synced, an empty queue ends the batch: sync at once.
    if (!logger->queue.TimedPop(unsynced ? 0 : 5000, document)) {
      // The queue has room again: the last refusals of a burst are reported now.
      logger->refused.Report(MonotonicMs());
      if (unsynced) sync();
      if (logger->queue.IsClosed()) break;
      continue;
    }
    if (!document) continue;
    if (document->body.size() > kMaxBody) {
      NV_LOG(LogNotice, "Dropping event which is too large ( > 4GB )");
      continue;
    }
    const StatusCode status =
        logger->storage.Append(document->id, document->body.data(), document->body.size());
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
    } else if (!document->body.empty() && !unsynced) {
      unsynced = true;
      unsyncedSince = MonotonicMs();
    }
    if (unsynced && MonotonicMs() - unsyncedSince >= environment.syncLatencyMs) sync();
  }
  if (unsynced) sync();
  NV_LOG(LogInfo, "Shutting down logging thread");
  return StatusCode::Success;
}

uint32_t MaintenanceSchedule::NextWait(std::atomic<int32_t>& interval, bool smallRollover) {
  const int32_t current = interval.load();
  if (smallRollover && current != kQaInterval) {
    NV_LOG(LogInfo, "Setting Document Logging maintenance interval to 30 seconds due to configuration");
    interval.store(kQaInterval);
    return kQaInterval;
  }
  if (smallRollover && start_ != kQaInterval) return kQaInterval;
  if (current == start_) {
    if (passes_ < 50) {
      ++passes_;
      return static_cast<uint32_t>(current);
    }
    if (start_ != kLongInterval) interval.store(kLongInterval);
    return kLongInterval;
  }
  return current > 0 ? static_cast<uint32_t>(current) : 1;
}

intptr_t MaintenanceThread(void* argument) {
  auto* logger = static_cast<Logger*>(argument);
  if (!logger) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  const Environment& environment = logger->environment;
  logger->maintenance.Lock();
  MaintenanceSchedule schedule(logger->interval.load());
  while (!logger->stopping.load()) {
    const uint32_t seconds = schedule.NextWait(logger->interval, environment.smallRollover());
    environment.wait(logger->maintenance, seconds * 1000);
    if (logger->stopping.load()) break;
    NV_LOG(LogDebug, "Executing document logging maintenance routine");
    LogStorage::MaintenanceOptions options;
    options.pruneFlushed = environment.pruneFlushed();
    options.smallRollover = environment.smallRollover();
    options.pruneUpToId = logger->PruneUpToId();
    logger->storage.MaintenancePass(options);
  }
  logger->maintenance.Unlock();
  const StatusCode status = logger->storage.SyncCurrent();
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return StatusCode::Success;
}

Logger& Instance() {
  static Logger logger;
  // Fed by the events thread a run at a time.
  static const bool held = (logger.queue.TakeHeldWakeups(true), true);
  (void)held;
  return logger;
}

StatusCode Start() { return Instance().Start(); }
void Stop() { Instance().Stop(); }
bool IsOverDirectoryLimit() { return Instance().IsOverDirectoryLimit(); }

}  // namespace DocumentLogging
