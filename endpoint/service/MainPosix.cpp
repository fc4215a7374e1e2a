#include "MainPosix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "AgentGlobals.h"
#include "Cgroup.h"
#include "EndpointCore.h"
#include "Environment.h"
#include "GenericUtils.h"
#include "InstallCommands.h"
#include "Log.h"
#include "LoggingConfig.h"
#include "MemoryDump.h"
#include "Options.h"
#include "PlatformTime.h"
#include "ProcFile.h"
#include "ServiceCommsFunctions.h"
#include "ServiceEntry.h"
#include "SystemStatus.h"
#include "TestOutput.h"
#include "Thread.h"
#include "Top.h"
#include "Usage.h"

std::atomic<uint8_t> HeapProfilingToggleRequested{0};

namespace MainPosix {

std::atomic<int> FatalSignalDescriptor{-1};

namespace {

constexpr int kFatalSignals[] = {SIGABRT, SIGBUS, SIGFPE,  SIGILL,  SIGQUIT,
                                 SIGSEGV, SIGSYS, SIGTRAP, SIGXCPU, SIGXFSZ};
constexpr char kStopRequest = 's';
constexpr char kQuit = 'q';

std::atomic<int> gStopSignals{0};
// The --log and --log-level of the command, kept from before any thread starts.
std::string gLogDestination;
std::string gLogLevel;
bool gLogLevelGiven = false;
// Made once and never closed: a late signal must not write into a reused descriptor.
int gRelayPipe[2] = {-1, -1};
std::unique_ptr<Thread> gRelayThread;

void WriteRelay(char byte) {
  const int fd = gRelayPipe[1];
  if (fd < 0) return;
  ssize_t n;
  do {
    n = write(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
}

intptr_t RelayBody(void*) {
  for (;;) {
    char byte = 0;
    const ssize_t n = read(gRelayPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kQuit) return 0;
    if (byte == kStopRequest) {
      NV_LOG(LogInfo, "Aborting due to signal");
      EndpointCore::RequestShutdown();
    }
  }
}

StatusCode Install(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  if (sigaction(signal, &action, nullptr) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  return StatusCode::Success;
}

}  // namespace

void OnStopSignal(int signal) {
  if (gStopSignals.exchange(1) > 0) _exit(SecondStopSignalExitStatus(signal));
  const int saved = errno;
  WriteRelay(kStopRequest);
  errno = saved;
}

void OnFatalSignal(int signal) {
  const int fd = FatalSignalDescriptor.exchange(-1);
  if (fd >= 0) close(fd);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

void OnUsr1Signal(int) { HeapProfilingToggleRequested.store(1); }

StatusCode StartSignalHandling() {
  if (gRelayPipe[0] < 0 && pipe2(gRelayPipe, O_CLOEXEC) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  gRelayThread = std::make_unique<Thread>("SignalRelay");
  StatusCode status = gRelayThread->Start(&RelayBody, nullptr);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    gRelayThread.reset();
    return status;
  }
  // Restarted system calls: a toggle of heap profiling must not fail a read elsewhere.
  status = Install(SIGINT, &OnStopSignal, SA_RESTART);
  if (status == StatusCode::Success) status = Install(SIGTERM, &OnStopSignal, SA_RESTART);
  for (int signal : kFatalSignals) {
    if (status == StatusCode::Success) status = Install(signal, &OnFatalSignal, 0);
  }
  if (status == StatusCode::Success) status = Install(SIGUSR1, &OnUsr1Signal, SA_RESTART);
  if (status != StatusCode::Success) StopSignalHandling();
  return status;
}

void StopSignalHandling() {
  if (gRelayThread == nullptr) return;
  WriteRelay(kQuit);
  gRelayThread->Join();
  gRelayThread.reset();
}

void SetCommandLineLogging(const std::string& destination, const std::string& level,
                           bool levelGiven, bool service) {
  gLogDestination = destination;
  gLogLevel = levelGiven || !service ? level : "info";
  gLogLevelGiven = levelGiven;
  Logging::ConfigureFromCommandLine(gLogDestination, gLogLevel);
}

void ReapplyCommandLineLogging() {
  if (gLogDestination.empty()) return;
  LoggingConfig merged = Logging::GetAppliedConfig();
  std::string name;
  GenericUtils::ToLowerCopy(gLogDestination, name);
  if (!gLogLevelGiven && merged.count(name) != 0) return;
  merged[name] = gLogLevel;
  std::string message;
  const StatusCode status = Logging::Configure(merged, message);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
}

StatusCode RunServiceCommand() {
  StatusCode status = StartSignalHandling();
  if (status == StatusCode::Success) {
    status = Entry::RunService();
    StopSignalHandling();
  }
  NV_LOG(LogDebug, "Zivededi execution completed.");
  return status;
}

namespace {

constexpr const char* kNotNative = "This program must be run on native CPU architecture\n";

bool RunsInKubernetesPod() {
  if (getenv("NORVANE_ENDPOINT_K8S") != nullptr) return true;
  std::string pod;
  std::string container;
  return ProcFile::GetKubernetesPodId(getpid(), pod, container) == StatusCode::Success &&
         !pod.empty() && !container.empty();
}

StatusCode Dispatch(const Options& options) {
  if (InstallCommands::Handles(options.command))
    return InstallCommands::Run(options, AgentGlobals::Instance().InKubernetes.Get());
  switch (options.command) {
    case Options::Run:
      return RunServiceCommand();
    case Options::MemoryDump:
      return MemoryDump::RequestDump(options.compressDump, options.dumpTimeoutMs);
    case Options::Stop:
      NV_LOG(LogInfo, "Stopping service");
      return ServiceCommsFunctions::SendStop(false);
    case Options::Diagnostics:
      NV_LOG(LogInfo, "Creating endpoint diagnostics output");
      return ServiceCommsFunctions::CreateDiagnostics();
    case Options::SendMetadata:
      NV_LOG(LogInfo, "Executing endpoint send metadata");
      return ServiceCommsFunctions::SendMetadata();
    case Options::Top:
      NV_LOG(LogInfo, "Executing activity monitor");
      return Top::Run(options.topLimit, options.topInterval, options.topRaw, options.topRawHeaders,
                      options.topNormalized);
    case Options::Inspect:
      NV_LOG(LogInfo, "Inspecting endpoint configuration");
      return ServiceCommsFunctions::InspectConfig();
    case Options::TestOutput:
      NV_LOG(LogInfo, "Testing output connections");
      return TestOutput::Run();
    case Options::Status:
      NV_LOG(LogInfo, "Zivededi status");
      return ServiceCommsFunctions::GetStatus(options.statusOutput, options.qaParameters);
    default:
      return StatusCode::NotImplemented;
  }
}

StatusCode RunCommand(int argc, char** argv, bool notNative, Options& options) {
  // Before the first record, so that every record names this process.
  Logging::SetProcessId(static_cast<int32_t>(getpid()));
  AgentGlobals::Instance().AgentStartMs.Set(static_cast<int64_t>(PlatformTime::GetMonotonicMs()));
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  for (int fd = 3, end = getdtablesize(); fd < end; ++fd) close(fd);
  rlimit core{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_CORE, &core);

  StatusCode status = Options::ParseCommandLine(argc, argv, options);
  if (status != StatusCode::Success) return status;
  Entry::GetAgentPackageVersion();

  if (options.command == Options::Version || options.command == Options::Help) {
    if (options.command == Options::Version) {
      printf("%s\n", Environment::GetVersionBanner().c_str());
    } else {
      Usage::PrintUsage();
    }
    if (notNative) fputs(kNotNative, stdout);
    return StatusCode::Success;
  }
  if (geteuid() != 0) {
    fputs("Error: This program must be run as root\n", stderr);
    return StatusCode::AdminPrivilegesRequired;
  }
  SetCommandLineLogging(options.logDestination.string(), options.logLevel, options.logLevelGiven,
                        options.command == Options::Run);
  if (notNative) {
    fputs(kNotNative, stdout);
    return StatusCode::ProcessIsRunningInEmulationOnNonNativeCPUArchitecture;
  }
  AgentGlobals::Instance().InKubernetes.Set(RunsInKubernetesPod());
  // Two services on one machine, tests among them, each keep their own CPU limit.
  if (const char* group = getenv("NORVANE_ENDPOINT_CGROUP");
      group != nullptr && Cgroup::SetGroupName(group) != StatusCode::Success) {
    fputs("Error: NORVANE_ENDPOINT_CGROUP is not a plain control-group name\n", stderr);
    return StatusCode::InvalidParameter;
  }
  return Dispatch(options);
}

}  // namespace

StatusCode RunByMode(int argc, char** argv, bool notNative) {
  Options options;
  const StatusCode status = RunCommand(argc, argv, notNative, options);
  fflush(stdout);
  fflush(stderr);
  close(0);
  close(1);
  close(2);
  closelog();
  // Nothing is logged once the command has finished.
  Log::RemoveAllHandlers();
  return status;
}

}  // namespace MainPosix
