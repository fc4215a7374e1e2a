#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "StatusCode.h"

// Set by SIGUSR1; the memory statistics job toggles heap profiling when it finds it set.
extern std::atomic<uint8_t> HeapProfilingToggleRequested;

namespace Main {

// The process entry: the negated status of the command, never 0 for a failure.
int Main(int argc, char** argv);

// True when the process runs under emulation on another CPU architecture than the kernel's.
bool CheckNativeArchitecture();

// "aarch64" or "x86_64" from the first of "aarch64", "arm64", "x86_64", "amd64" that the kernel
// version text mentions; empty for none.
std::string KernelArchitectureFromVersion(const std::string& version);

// The exit value of a command's status: its negation, except that a failure whose negation the
// system would cut down to 0 gives 1.
int ExitValue(int32_t status);

}  // namespace Main

namespace MainPosix {

StatusCode RunByMode(int argc, char** argv, bool notNative);

// A command logs only to the destination given with --log, at the level given with
// --log-level. Without a level the service starts at info and any other command at debug.
void SetCommandLineLogging(const std::string& destination, const std::string& level,
                           bool levelGiven, bool service);
// The logging component, which sets up its own handlers and the stored configuration's when it
// starts, puts that destination back with this beside them; without a given level, a level the
// stored configuration names for it is kept.
void ReapplyCommandLineLogging();

// The body of the command "run": signal handlers, the service, its result.
StatusCode RunServiceCommand();

// The handlers only set flags, write to a pipe, close a descriptor or re-raise: the work of a
// stop request happens on a normal thread that reads the pipe.
void OnStopSignal(int signal);
void OnFatalSignal(int signal);
void OnUsr1Signal(int signal);

// Installs the handlers of the run command and starts the thread that carries out stop requests;
// StopSignalHandling ends that thread. The handlers stay installed.
StatusCode StartSignalHandling();
void StopSignalHandling();

// The exit status of a second stop signal: the shell's convention for a death by that signal.
constexpr int SecondStopSignalExitStatus(int signal) { return 128 + signal; }

// The fanotify descriptor that a fatal signal closes before the process dies, so that file
// access on the host does not wait for a reader that is gone; -1 when there is none.
extern std::atomic<int> FatalSignalDescriptor;

}  // namespace MainPosix
