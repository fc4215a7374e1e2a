#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Event.h"

enum class LeaderKind { Session, Group, Entry };

// Bulk copies between events. Each takes the source's field lock once for reading, to gather
// the assigned fields it carries, then the target's once for writing, to store them, and marks
// the target's document dirty once. The two holds never overlap, so source and target may be
// one object (a process leading its own session). The outcome is that of copying the same
// fields one accessor call at a time.
struct FieldAccess {
  // Every assigned field the copy rules carry; the body of ProcessEvent::CopyFields and
  // NetworkEvent::CopyFields.
  static void CopyAssigned(ProcessEvent& target, const ProcessEvent& source);
  static void CopyAssigned(NetworkEvent& target, const NetworkEvent& source);
  // Every assigned field the merge rules carry, lists appended; the body of
  // ProcessEvent::MergeFields and NetworkEvent::MergeFields.
  static void MergeAssigned(ProcessEvent& target, const ProcessEvent& source);
  static void MergeAssigned(NetworkEvent& target, const NetworkEvent& source);

  // The leader's image into the target's block of that leader kind. The four user and group
  // names are cleared where the leader lacks them; every other field is only ever set.
  // The kind's same-as-process flag is set in the same hold: true when both entity ids are
  // present and equal.
  static void CopyLeader(ProcessEvent& target, const ProcessEvent& leader, LeaderKind kind);
  // Every group-leader field of that table and its same-as-process flag; lists emptied,
  // counts 0.
  static void ClearGroupLeader(ProcessEvent& target);

  // What the parent steps read of the parent besides the copied fields, from the same hold.
  struct ParentFacts {
    bool hasUniquePid = false;
    std::string uniquePid;
    bool hasGroupLeaderPid = false;
    uint32_t groupLeaderPid = 0;
  };
  // The parent's image into the Parent fields; names cleared where the parent lacks them.
  static void CopyParent(ProcessEvent& target, const ProcessEvent& parent, ParentFacts& facts);
  // A fork's parent name, path, command line (with its truncation) and arguments; a scanned
  // process takes the same without the path.
  static void CopyForkParent(ProcessEvent& target, const ProcessEvent& parent, bool withPath,
                             ParentFacts& facts);
  // The group leader of the parent, and the parent of the entry leader: pid, entity id, start.
  static void CopyParentGroupLeader(ProcessEvent& target, const ProcessEvent& groupLeader);
  static void CopyEntryLeaderParent(ProcessEvent& target, const ProcessEvent& parent);

  // The acting process's context in a network or file event. A file event always gets an
  // entity id, the empty text when the entry has none.
  static void CopyProcessContext(NetworkEvent& target, const ProcessEvent& entry);
  static void CopyProcessContext(FileEvent& target, const ProcessEvent& entry);
  // Ancestry and descendant marks the entry has; an event left without ancestry gets an empty
  // one.
  static void CopyAncestry(Event& target, const Event& entry);

  // Clears the terminal-output fields (the skipped ranges emptied) in one hold.
  static void ClearTerminalOutput(ProcessEvent& event);

  // The event's performance entry, taken out of it in one hold (the entry cleared), with the
  // name a monitor without one takes: named with the process path's text, else the process
  // name; otherwise hasPid and pid tell whether the cache may know it. False without an entry.
  struct MonitorFacts {
    std::shared_ptr<EventPerformanceMonitor> monitor;
    bool named = false;
    std::string name;
    bool hasPid = false;
    int32_t pid = 0;
  };
  static bool TakePerformanceEntry(Event& event, MonitorFacts& facts);

  // What EnrichmentCommon::IsAgentUninstallProcess needs before it looks at the path, read in
  // one hold: a process event with a process path and a command line that holds "uninstall".
  static bool MayUninstallAgent(const Event& event);

  // Lock holds these copies took on the calling thread, for measurements.
  static uint64_t HoldsOnThisThread();

 private:
  // One class part of a whole-event copy, by the presence words gathered with it.
  static void GatherPart(Event& staging, const Event& source, const uint64_t* words);
  static void StorePart(Event& target, Event& staging, const uint64_t* words);
  static void GatherPart(ProcessEvent& staging, const ProcessEvent& source, const uint64_t* words);
  static void StorePart(ProcessEvent& target, ProcessEvent& staging, const uint64_t* words);
  static void GatherPart(NetworkEvent& staging, const NetworkEvent& source, const uint64_t* words);
  static void StorePart(NetworkEvent& target, NetworkEvent& staging, const uint64_t* words);
  template <class Class, size_t N>
  static void CopyBulk(Class& target, const Class& source, uint64_t (Class::*own)[N]);
  // The same for a merge; a store part tells whether it set anything.
  static void MergeGatherPart(Event& staging, const Event& source, const uint64_t* words);
  static bool MergeStorePart(Event& target, Event& staging, const uint64_t* words);
  static void MergeGatherPart(ProcessEvent& staging, const ProcessEvent& source,
                              const uint64_t* words);
  static bool MergeStorePart(ProcessEvent& target, ProcessEvent& staging, const uint64_t* words);
  static void MergeGatherPart(NetworkEvent& staging, const NetworkEvent& source,
                              const uint64_t* words);
  static bool MergeStorePart(NetworkEvent& target, NetworkEvent& staging, const uint64_t* words);
  template <class Class, size_t N>
  static void MergeBulk(Class& target, const Class& source, uint64_t (Class::*own)[N]);
};
