#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "PerfProbe.h"
#include "PerfWatcher.h"
#include "RwLock.h"
#include "Watcher.h"

class PerfIterator;

// What the set-up learnt of the running kernel.
struct KernelFacts {
  bool oldCapabilitySet = false;
  bool legacyCredLayout = false;
  int32_t credUidOffset = -1;
  int32_t credCapInheritableOffset = -1;
  uint64_t inetReleaseAddress = 0;
};

// The five probe tables; set-up edits a manager's copy in place.
struct ProbeSet {
  ProbeTable leader;
  ProbeTable process;
  ProbeTable file;
  ProbeTable descriptor;
  ProbeTable network;
  // Used in place of the kprobe tables: static tracepoints only, no kernel facts.
  bool tracepointsOnly = false;

  // The agent's tables with every handler the watchers bind.
  static ProbeSet Agent();
};

struct HandlerEntry {
  PerfRecordHandler handler = nullptr;
  int64_t firstFieldOffset = -1;
  ReturnKind kind = ReturnKind::Unknown;
};

// Chooses the __x64_ form of every system-call probe that kallsyms lists only in that form.
void SelectProbeSymbols(const std::string& kallsyms, ProbeTable& table, size_t count);
// Whether a line of available_filter_functions names the function (alone, with a module or with
// a dot suffix).
bool ContainsFunctionLine(const std::string& text, const std::string& name);

// Capture mode "kprobe": probes defined in tracefs, read as perf tracepoint events through one
// ring per CPU on the loop of the event sources, dispatched in time order to their handlers.
class PerfGroupManager : public Watcher {
 public:
  PerfGroupManager();
  PerfGroupManager(ProbeSet probes, std::shared_ptr<const KprobeSystem> system, PerfApi perf);
  ~PerfGroupManager() override;

  uint32_t Start(uint32_t requested, uint32_t servedSoFar, EventLoop& loop) override;
  StatusCode Stop(EventLoop& loop) override;

  // Once per set-up; 0 at once when set up.
  StatusCode Setup();

  // The message of the last Start: what failed, in the words the policy response shows.
  const std::string& LastMessage() const { return message_; }
  const KernelFacts& Facts() const { return facts_; }
  const ProbeSet& Probes() const { return probes_; }
  const std::string& TraceFsRoot() const { return tracefsRoot_; }
  bool MountedDebugfs() const { return mountedDebugfs_; }
  size_t ProcessTableCount() const { return processCount_; }
  size_t NetworkTableCount() const { return networkCount_; }
  const std::shared_ptr<PerfWatcher>& LeaderWatcher() const { return leader_; }
  const std::shared_ptr<PerfWatcher>& ProcessWatcher() const { return process_; }
  const std::shared_ptr<PerfWatcher>& FileWatcher() const { return file_; }
  const std::shared_ptr<PerfWatcher>& DescriptorWatcher() const { return descriptor_; }
  const std::shared_ptr<PerfWatcher>& NetworkWatcher() const { return network_; }

  // Drains every ring in time order, then prunes dead processes once a minute; the I/O
  // callback of each ring.
  void OnRingReadable();
  // The real time (100-ns ticks since 1601) after which the next callback that completes an
  // event prunes; 0 until the first callback.
  uint64_t PruneDeadline() const { return pruneDeadline_; }
  void SetPruneDeadline(uint64_t ticks) { pruneDeadline_ = ticks; }

  // For the watchers.
  const std::shared_ptr<const KprobeSystem>& System() const { return system_; }
  const PerfApi& Perf() const { return perf_; }
  int RingDescriptor(size_t cpu) const;
  size_t RingCount() const { return rings_.size(); }
  PerfIterator& Ring(size_t cpu) { return *rings_[cpu]; }
  void SetHandler(uint64_t sampleId, const HandlerEntry& entry);
  void EraseHandler(uint64_t sampleId);
  size_t HandlerCount();

 private:
  StatusCode MakeTraceFsAvailable();
  StatusCode LearnKernelFacts(const std::string& kallsyms);
  StatusCode ChooseNetworkProbes();
  // True when it handed an event to the sink.
  bool DispatchRecord(const uint8_t* record);
  // True when some record gave an event.
  bool DrainRings();
  void PruneCheck(bool completed);
  void ReleaseTraceFs();
  // Releases the watchers (removing their probes), then a debugfs mounted here.
  void ReleaseWatchers();

  ProbeSet probes_;
  std::shared_ptr<const KprobeSystem> system_;
  PerfApi perf_;
  KernelFacts facts_;
  std::string tracefsRoot_;
  bool mountedDebugfs_ = false;
  size_t processCount_ = 16;
  size_t networkCount_ = 28;

  std::shared_ptr<PerfWatcher> leader_, file_, descriptor_, network_, process_;
  std::vector<std::shared_ptr<PerfIterator>> rings_;
  std::unordered_map<uint64_t, HandlerEntry> handlers_;
  RwLock handlersLock_;
  bool setUp_ = false;
  bool started_ = false;
  // Read by a drain that holds the loop's lock, so that a stop waiting for that lock is not held
  // up by rings that never run dry.
  std::atomic<bool> stopping_{false};
  int32_t cpuCount_ = 0;
  // Records waiting for dispatch, at most one per CPU, in time order.
  struct MergedRecord {
    uint64_t time;
    size_t ring;
    const uint8_t* record;
  };
  std::list<MergedRecord> merge_;
  std::vector<bool> needRecord_;
  RwLock ringLock_;
  uint32_t ownPid_ = 0;
  uint64_t pruneDeadline_ = 0;
  uint64_t lastCompletion_ = 0;
  std::string message_;
};
