#include "EnrichFixture.h"

#include <filesystem>

#include "AgentGlobals.h"
#include "CaptureSettings.h"
#include "EnrichmentCommon.h"
#include "EventOptions.h"
#include "HostPaths.h"
#include "PerfProcessEnrich.h"
#include "UserGroupCache.h"

namespace {
bool InPod() { return true; }
}  // namespace

void EnrichTest::SetUp() {
  root_ = std::make_unique<ScratchDir>();
  std::filesystem::create_directories(*root_ / "mnt/host/etc");
  root_->Put("mnt/host/etc/passwd",
             "root:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n"
             "bob:x:1001:1001::/home/bob:/bin/sh\n");
  root_->Put("mnt/host/etc/group", "root:x:0:\nwheel:x:10:alice\nstaff:x:50:alice\nbob:x:1001:\n");
  std::filesystem::create_directories(*root_ / "proc");
  HostPaths::SetRoot(root_->Path());
  UserGroupCache::ResetForTesting();
  UserGroupCache::SetPodCheck(InPod);
  UserGroupCache::Refresh();
  EventOptions::Global().Reset();
  CaptureSettings::SetEnvironmentNames({});
  SetKubernetes(false);
}

void EnrichTest::TearDown() {
  SetKubernetes(false);
  CaptureSettings::SetEnvironmentNames({});
  EventOptions::Global().Reset();
  UserGroupCache::SetPodCheck(nullptr);
  UserGroupCache::ResetForTesting();
  HostPaths::SetRoot("");
}

void EnrichTest::WriteStat(int32_t pid, const std::string& comm, uint32_t ppid, uint32_t pgrp,
                           uint32_t session, uint32_t tty, uint64_t startTicks) {
  // Fields 1-22 of the stat line; the rest are zeros.
  std::string line = std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " " +
                     std::to_string(pgrp) + " " + std::to_string(session) + " " +
                     std::to_string(tty) + " 0 0 0 0 0 0 0 0 0 0 20 0 1 0 " +
                     std::to_string(startTicks) + " 1000 10";
  for (int i = 0; i < 30; ++i) line += " 0";
  WriteProcFile(pid, "stat", line + "\n");
}

void EnrichTest::WriteProcFile(int32_t pid, const std::string& name, const std::string& content) {
  const std::string dir = "proc/" + std::to_string(pid);
  std::filesystem::create_directories(*root_ / dir);
  root_->Put(dir + "/" + name, content);
}

std::shared_ptr<ProcessEvent> EnrichTest::Event(uint32_t opcode, int32_t pid, uint64_t time) {
  auto event = MakeProcessEvent(true);
  event->SetOpcode(opcode);
  event->SetPid(pid);
  event->SetTimestamp(time);
  return event;
}

std::shared_ptr<ProcessEvent> EnrichTest::Fork(int32_t pid, int32_t ppid, uint64_t time) {
  auto event = Event(ProcessOpcode::Fork, pid, time);
  event->SetParentPid(static_cast<uint32_t>(ppid));
  return event;
}

std::shared_ptr<ProcessEvent> EnrichTest::Exec(int32_t pid, const std::string& path,
                                               const TextList& args, uint64_t time) {
  auto event = Event(ProcessOpcode::Exec, pid, time);
  event->SetProcessPath(FileSystemPath(path));
  event->SetArgs(args);
  return event;
}

std::shared_ptr<ProcessEvent> EnrichTest::Scan(int32_t pid, int32_t ppid, const std::string& path,
                                               uint64_t time) {
  auto event = Event(ProcessOpcode::AlreadyRunning, pid, time);
  event->SetParentPid(static_cast<uint32_t>(ppid));
  event->SetProcessPath(FileSystemPath(path));
  event->SetProcessName(std::filesystem::path(path).filename().string());
  return event;
}

StatusCode EnrichTest::Run(const std::shared_ptr<ProcessEvent>& event) {
  entry_.reset();
  EnrichmentCommon::AttachCacheEntry(cache_, event, entry_);
  return EnrichProcessEvent(cache_, event, entry_);
}

std::shared_ptr<ProcessCacheEntry> EnrichTest::Live(uint32_t pid) {
  std::shared_ptr<ProcessCacheEntry> found;
  cache_.LiveEntries().Get(pid, found);
  return found;
}

std::shared_ptr<ProcessCacheEntry> EnrichTest::Retired(uint32_t pid) {
  std::shared_ptr<ProcessCacheEntry> found;
  cache_.RetiredEntries().Get(pid, found);
  return found;
}

void EnrichTest::SetKubernetes(bool on) { AgentGlobals::Instance().InKubernetes.Set(on); }
