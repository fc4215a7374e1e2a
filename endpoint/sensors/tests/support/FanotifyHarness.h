// What tests of the fanotify capture need to run it safely on the running kernel: a forked
// child with its own mount namespace and a fresh ramfs, the only file system marked, ended at a
// harness time-out; and the programs run in children against it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "EventSources.h"
#include "Fanotify.h"
#include "MountInfo.h"

// Runs body in a forked child with a private mount namespace and a ramfs at dir. The body's
// text is empty on success, starts with "skip: " when the kernel refuses, and names the fault
// otherwise; the child is killed after 30 seconds.
std::string RunInPrivateMounts(const std::function<std::string(const std::string& dir)>& body);

// Passes on an empty result, skips on "skip: ...", fails with the text otherwise.
void ExpectPassedOrSkip(const std::string& result);

// A small ELF program that exits 0.
const std::string& TrueProgram();
// Creates or truncates path with mode 0755 and writes content.
bool WriteFile(const std::string& path, const std::string& content);
// Closes every descriptor above 2, so that a child keeps no copy of the fanotify group.
void CloseInherited();

// Runs path in a child process (the capture ignores its own pid): errno of the exec, or the
// program's exit status; -1 when it had to be killed after 10 seconds.
struct OpenResult {
  int error = -1;
  std::chrono::milliseconds took{0};
};
pid_t StartOpener(const std::string& path);
OpenResult WaitOpener(pid_t pid, std::chrono::steady_clock::time_point started);
OpenResult OpenInChild(const std::string& path);

std::vector<MountInfo> ReadMountTable();
// Offers every mount of the namespace to the capture; only the test's ramfs may be marked, so
// every default type is ignored and unknown types too. Skip text for a kernel that refuses the
// capture, an error when anything else was marked (the capture is then stopped), else empty.
std::string StartAndMark(Fanotify& fanotify, EventSources& sources, const std::string& dir);
