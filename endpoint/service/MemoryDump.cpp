#include "MemoryDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <utility>

#include "Condition.h"
#include "EventSources.h"
#include "Exec.h"
#include "Fanotify.h"
#include "InstallPaths.h"
#include "Log.h"
#include "Mutex.h"
#include "PlatformTime.h"

#include "ServiceComms.h"
#include "TraceStatus.h"

namespace MemoryDump {

namespace {
constexpr uint64_t kReplyMarginMs = 10000;
constexpr uint64_t kMinimumIntervalMs = 60000;
constexpr const char* kDumpFileName = "norvaneendpoint.dmp";

uint32_t ReadU32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return value;
}

StatusCode RunDebugger(const std::vector<std::string>& words, uint64_t limitSeconds) {
  ArgVector argv;
  for (const std::string& word : words) {
    const StatusCode appended = argv.Append(word);
    if (appended != StatusCode::Success) NV_RETURN_TRACED(appended);
  }
  ExecRequest request;
  request.argv = argv.Get();
  request.timeoutSeconds = limitSeconds;
  request.uid = geteuid();
  request.gid = getegid();
  // The debugger stops every thread of the service, the one timing it too.
  request.monitorDeadlineSeconds = limitSeconds;
  ExecResult result;
  // A stopping service does not wait for the debugger; the monitor still ends it.
  const StatusCode status = Exec::Execute(request, result, StopEvent.StopFlag());
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (result.killed || result.exitCode != 0) {
    NV_LOG(LogError, "The debugger %s (exit code %d)", result.killed ? "was killed" : "failed",
           result.exitCode);
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  return StatusCode::Success;
}

bool StartsAsElf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4] = {};
  const ssize_t got = read(fd, magic, sizeof magic);
  close(fd);
  return got == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

void StopFanotify() {
  EventSources& sources = EventSources::Instance();
  ScopedLock hold(sources.mutex);
  if (sources.fanotify) sources.fanotify->Stop(sources);
}

Mutex& SettingsLock() {
  static auto* lock = new Mutex;
  return *lock;
}
DumpSettings& PendingSettings() {
  static auto* settings = new DumpSettings;
  return *settings;
}
}  // namespace

StatusCode GetDumpFilePath(std::string& path) {
  path = (std::filesystem::path(InstallLib::GetCacheDirectory()) / kDumpFileName).string();
  return StatusCode::Success;
}

DumpHost ServiceDumpHost() {
  DumpHost host;
  host.monotonicMs = [] { return PlatformTime::GetMonotonicMs(); };
  host.stopFanotify = &StopFanotify;
  host.run = &RunDebugger;
  host.dumpFilePath = &GetDumpFilePath;
  return host;
}

Dumper::Dumper(DumpSettings settings, DumpHost host)
    : settings_(std::move(settings)), host_(std::move(host)) {}

StatusCode Dumper::Handle(const std::string& request, std::string& reply) {
  reply.clear();
  if (request.size() != MemoryDumpRequest::kSize) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const uint32_t type = ReadU32(request, 16);
  if (type != 0) {
    NV_LOG(LogError, "Unknown memory dump type: %u", type);
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (running_) {
      reply = "Ignoring memory dump request: another memory dump is in progress.";
      NV_LOG(LogError, "%s", reply.c_str());
      NV_RETURN_TRACED(StatusCode::TooManyRequests);
    }
    const uint64_t now = host_.monotonicMs();
    // Before the first dump there is no last one, however soon after boot this is.
    if (dumped_ && now - lastDumpMs_ <= kMinimumIntervalMs) {
      const unsigned long wait = (lastDumpMs_ + kMinimumIntervalMs + 1000 - now) / 1000;
      reply = "Ignoring too-frequent memory dump request, please wait " + std::to_string(wait) +
              " seconds.";
      NV_LOG(LogError, "%s", reply.c_str());
      NV_RETURN_TRACED(StatusCode::TooManyRequests);
    }
    running_ = true;
  }
  host_.stopFanotify();
  NV_LOG(LogInfo, "fanotify is now disabled.");
  std::string path;
  const StatusCode status = Dump(path);
  std::lock_guard<std::mutex> hold(lock_);
  running_ = false;
  if (status != StatusCode::Success) {
    reply = "Dump failed.";
    NV_LOG(LogError, "Dump failed.");
    return status;
  }
  lastDumpMs_ = host_.monotonicMs();
  dumped_ = true;
  if (request[0] != 0) NV_LOG(LogInfo, "Ignoring --compress argument.");
  reply = path;
  return StatusCode::Success;
}

StatusCode Dumper::Dump(std::string& path) {
  StatusCode status = host_.dumpFilePath(path);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  // The core holds every secret of the service: it is made 0600 before the debugger writes
  // it, and only a complete one replaces the dump file.
  const std::string fresh = path + ".partial";
  unlink(fresh.c_str());
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::IoError, errno);
  close(fd);
  const std::vector<std::string> argv = {settings_.debuggerPath,
                                         "-p",
                                         std::to_string(getpid()),
                                         "-ex",
                                         "generate-core-file " + fresh,
                                         "-ex",
                                         "detach",
                                         "-ex",
                                         "quit"};
  status = host_.run(argv, settings_.limitSeconds);
  // The debugger ends with 0 after its commands whether they worked or not.
  if (status == StatusCode::Success && !StartsAsElf(fresh)) {
    NV_LOG(LogError, "The debugger wrote no core file");
    status = StatusCode::ExternalFailure;
  }
  if (status == StatusCode::Success && chmod(fresh.c_str(), 0600) != 0)
    status = StatusCode::IoError;
  if (status == StatusCode::Success && rename(fresh.c_str(), path.c_str()) != 0)
    status = StatusCode::IoError;
  if (status != StatusCode::Success) {
    unlink(fresh.c_str());
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

void SetDumpSettings(const DumpSettings& settings) {
  ScopedLock hold(SettingsLock());
  PendingSettings() = settings;
}

Dumper& ServiceDumper() {
  static Dumper* dumper = [] {
    ScopedLock hold(SettingsLock());
    return new Dumper(PendingSettings(), ServiceDumpHost());
  }();
  return *dumper;
}

std::string MemoryDumpRequest::Encode() const {
  std::string bytes(kSize, '\0');
  bytes[0] = compress ? 1 : 0;
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<char>(timeoutMs >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<char>(type >> (8 * i));
  return bytes;
}

StatusCode RequestDump(bool compress, uint64_t timeoutMs) {
  MemoryDumpRequest request;
  request.compress = compress;
  request.timeoutMs = timeoutMs;
  int32_t commandStatus = StatusCode::Undefined;
  std::string reply;
  uint64_t wait = timeoutMs + kReplyMarginMs;
  if (wait > UINT32_MAX) wait = UINT32_MAX;
  StatusCode sent = ServiceComms::SendCommand(static_cast<uint32_t>(wait),
                                              ServiceComms::MemoryDump, request.Encode(),
                                              commandStatus, reply);
  if (sent != StatusCode::Success) {
    std::printf("Unable to communicate with Zivededi: %s\n", StatusCode::GetName(sent));
    std::fflush(stdout);
    ServiceComms::PrintWhyUnreachable(sent);
    NV_RETURN_TRACED(sent);
  }
  if (commandStatus != StatusCode::Success) {
    std::printf("Unable to perform memory dump: %s, %s\n", StatusCode::GetName(commandStatus),
                reply.c_str());
    std::fflush(stdout);
    // The dump was not made: the command failed.
    NV_RETURN_TRACED(commandStatus);
  }
  std::printf("Memory dump has been saved to: %s\n", reply.c_str());
  std::fflush(stdout);
  return StatusCode::Success;
}

}  // namespace MemoryDump

namespace ServiceCommsFunctions {
StatusCode HandleMemoryDump(const std::string& request, std::string& reply) {
  return MemoryDump::ServiceDumper().Handle(request, reply);
}
}  // namespace ServiceCommsFunctions
