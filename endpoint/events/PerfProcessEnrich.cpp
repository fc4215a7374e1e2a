#include "PerfProcessEnrich.h"

#include <filesystem>

#include "EnrichUtils.h"
#include "EnrichmentCommon.h"
#include "EntryEvaluation.h"
#include "Environment.h"
#include "EventOptions.h"
#include "EventSink.h"
#include "EventUpdater.h"
#include "FieldAccess.h"
#include "FileObjectInMemoryCache.h"
#include "GenericUtils.h"
#include "Log.h"

namespace {

using namespace ProcessOpcode;

constexpr uint32_t kProbeKindEbpf = 2;
constexpr const char kTokenPrefix[] = "EXEC_ID=";
constexpr size_t kTokenPrefixLength = sizeof kTokenPrefix - 1;

StatusCode Traced(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  return status;
}

bool IsHandled(uint32_t opcode) {
  switch (opcode) {
    case Termination: case AlreadyRunning: case Exec: case UidChange: case GidChange:
    case SessionIdChange: case Fork: case Unshare: case Io: case MemfdCreate: case Shmget:
    case Ptrace: case LoadModule:
      return true;
    default:
      return false;
  }
}

// The executable digests of the switched-on kinds; any failure leaves them unset.
void HashExecutable(ProcessEvent& entry, const std::string& path) {
  const EventOptions& options = EventOptions::Global();
  const uint8_t kinds = FileHashOptions::Choose(options.HashMd5.Get(), options.HashSha1.Get(),
                                                options.HashSha256.Get());
  if (kinds == 0) return;
  const std::shared_ptr<FileObject> file = FileObjectInMemoryCache::Global().GetOrPlain(path);
  if (!file) return;
  FileInfo info;
  if (file->GetInfoWithHashes(kinds, info) != StatusCode::Success || !info.hashes) return;
  const FileHashes& hashes = *info.hashes;
  if ((kinds & FileHashOptions::Md5) && !hashes.md5.empty()) entry.SetMd5(hashes.md5);
  if ((kinds & FileHashOptions::Sha1) && !hashes.sha1.empty()) entry.SetSha1(hashes.sha1);
  if ((kinds & FileHashOptions::Sha256) && !hashes.sha256.empty()) entry.SetSha256(hashes.sha256);
}

std::string JoinArguments(const TextList& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i != 0) line += ' ';
    line += args[i];
  }
  return line;
}

// What the event's own name lookups would leave once the entry, resolved from the same ids, is
// copied back into it: the entry's names, and none where the entry has none. Saves a second
// lookup of every id.
void TakeUserNames(const ProcessEvent& entry, ProcessEvent& event) {
  if (!entry.HasRealUserName()) event.ClearRealUserName();
  if (!entry.HasProcessRealUserId()) event.ClearProcessRealUserId();
  if (!entry.HasProcessRealUserName()) event.ClearProcessRealUserName();
  if (!entry.HasEffectiveUserName()) event.ClearEffectiveUserName();
  if (!entry.HasProcessEffectiveUserId()) event.ClearProcessEffectiveUserId();
  if (!entry.HasProcessEffectiveUserName()) event.ClearProcessEffectiveUserName();
}

void TakeGroupNames(const ProcessEvent& entry, ProcessEvent& event) {
  if (!entry.HasRealGroupName()) event.ClearRealGroupName();
  if (!entry.HasProcessRealGroupId()) event.ClearProcessRealGroupId();
  if (!entry.HasProcessRealGroupName()) event.ClearProcessRealGroupName();
  if (!entry.HasEffectiveGroupName()) event.ClearEffectiveGroupName();
  if (!entry.HasProcessEffectiveGroupId()) event.ClearProcessEffectiveGroupId();
  if (!entry.HasProcessEffectiveGroupName()) event.ClearProcessEffectiveGroupName();
}

// The entry holds every id the event carries, so its lookups give the event's names too.
void ResolveNames(ProcessEvent& entry, ProcessEvent& event) {
  entry.ResolveUserNames();
  entry.ResolveGroupNames();
  TakeUserNames(entry, event);
  TakeGroupNames(entry, event);
}

// Fork and exec: names, container context, procfs details.
void CompleteCommon(ProcessEvent& entry, ProcessEvent& event, bool inKubernetes) {
  ResolveNames(entry, event);
  if (inKubernetes && event.CaptureSource == kProbeKindEbpf)
    EnrichUtils::DecodeKubernetesCgroup(&entry);
  EnrichUtils::EnrichLxcContainer(&entry);
  EnrichUtils::EnrichFromProcStat(&entry, &event);
  if (event.CaptureSource != kProbeKindEbpf) EnrichUtils::CaptureEnvironment(&entry, &event);
}

// "env EXEC_ID=<token> ..." in a pod: the token stays in the entry, and the argument that
// carried it leaves no trace in the arguments and command line copied into events.
void TakeAttestationToken(ProcessEvent& entry) {
  if (!entry.HasArgs() || !entry.HasProcessName() || entry.GetProcessName() != "env") return;
  TextList args = entry.GetArgs();
  if (args.size() < 2) return;
  std::string& argument = args[1];
  if (argument.compare(0, kTokenPrefixLength, kTokenPrefix) != 0) {
    NV_LOG(LogDebug, "Found envvar => %s", argument.c_str());
    return;
  }
  if (argument.size() <= kTokenPrefixLength - 1 + 1) return;
  entry.AttestationToken = argument.substr(kTokenPrefixLength);
  NV_LOG(LogDebug, "Found an attestation token for pid(%d)", entry.GetPid());
  argument.resize(kTokenPrefixLength);
  entry.SetArgs(args);
  entry.SetCommandLine(JoinArguments(args));
  NV_LOG(LogDebug, "Failed to enrich k8s user data for process => %d (%s)", entry.GetPid(),
         entry.GetProcessName().c_str());
}

// The event is copied into the entry here, after the parent's fields: a copy before them would
// be overwritten field by field.
void CompleteFork(ProcessCache& cache, ProcessCacheEntry& entry, ProcessEvent& event,
                  bool inKubernetes) {
  std::shared_ptr<ProcessCacheEntry> parent;
  if (event.HasParentPid())
    parent = EnrichmentCommon::FindLive(cache, event.GetParentPid());
  else if (entry.HasParentPid())
    parent = EnrichmentCommon::FindLive(cache, entry.GetParentPid());
  if (parent) {
    if (parent->HasUniquePid()) event.SetUniqueParentPid(parent->GetUniquePid());
    ProcessEvent::CopyFields(&entry, parent.get());
    InheritProcessAncestry(std::shared_ptr<ProcessEvent>(std::shared_ptr<void>(), &event), parent);
    ProcessEvent::CopyFields(&entry, &event);
    FieldAccess::ParentFacts facts;
    FieldAccess::CopyForkParent(entry, *parent, true, facts);
  } else {
    ProcessEvent::CopyFields(&entry, &event);
  }
  entry.SetStartTime(entry.GetTimestamp());
  entry.ClearPrevious();
  entry.ClearSupplementalGroups();
  CompleteCommon(entry, event, inKubernetes);
}

void CompleteExec(ProcessCache& cache, ProcessCacheEntry& entry, ProcessEvent& event,
                  bool inKubernetes) {
  if (entry.HasProcessPath()) {
    const std::string path = entry.GetProcessPath().Text();
    entry.ClearMd5();
    entry.ClearSha1();
    entry.ClearSha256();
    HashExecutable(entry, path);
    std::filesystem::path name;
    if (GenericUtils::GetFileName(path, name) == StatusCode::Success)
      entry.SetProcessName(name.string());
  }
  CompleteCommon(entry, event, inKubernetes);
  EntryEvaluation::Evaluate(cache, &entry);
  if (inKubernetes && entry.HasHasContainerInfo() && !entry.GetHasContainerInfo() &&
      EnrichUtils::EnrichContainerFromProcfs(&entry) == StatusCode::Success)
    entry.SetHasContainerInfo(true);
  if (entry.HasArgs())
    entry.SetCommandLine(JoinArguments(entry.GetArgs()));
  else
    NV_TRACE_CLEANUP(StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore);
}

void CompleteAlreadyRunning(ProcessCache& cache, ProcessCacheEntry& entry, ProcessEvent& event,
                            bool inKubernetes) {
  std::shared_ptr<ProcessCacheEntry> parent;
  if (entry.HasParentPid()) parent = EnrichmentCommon::FindLive(cache, entry.GetParentPid());
  if (parent) {
    FieldAccess::ParentFacts facts;
    FieldAccess::CopyForkParent(entry, *parent, false, facts);
    if (facts.hasUniquePid) entry.SetUniqueParentPid(facts.uniquePid);
    event.ClearProcessAncestry();
    entry.ClearProcessAncestry();
    InheritProcessAncestry(std::shared_ptr<ProcessEvent>(std::shared_ptr<void>(), &entry), parent);
  }
  EntryEvaluation::Evaluate(cache, &entry);
  ResolveNames(entry, event);
  if (inKubernetes) {
    const int pid = event.GetPid();
    if (event.CaptureSource == kProbeKindEbpf &&
        EnrichUtils::DecodeKubernetesCgroup(&entry) == StatusCode::Success) {
      NV_LOG(LogDebug, "pid(%d) k8s enriched from cgroup path", pid);
    } else if (EnrichUtils::EnrichContainerFromProcfs(&entry) == StatusCode::Success) {
      entry.SetHasContainerInfo(true);
      NV_LOG(LogDebug, "pid(%d) k8s enriched from procfs", pid);
    } else {
      NV_LOG(LogDebug, "pid(%d) no k8s data", pid);
    }
  }
  EnrichUtils::EnrichLxcContainer(&entry);
  EnrichUtils::EnrichFromProcStat(&entry, &event);
  if (event.CaptureSource != kProbeKindEbpf) EnrichUtils::CaptureEnvironment(&entry, &event);
}

void RemoveFromLiveTable(ProcessCache& cache, int32_t pid) {
  std::shared_ptr<ProcessCacheEntry> live;
  // One hold for the lookup and the termination: the entry found is the one terminated.
  WriteLocked locked(cache.Lock());
  StatusCode status = cache.FindByPid(static_cast<uint32_t>(pid), live, false);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  if (!live) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  status = cache.Terminate(static_cast<uint32_t>(pid), live);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

}  // namespace

StatusCode EnrichProcessEvent(ProcessCache& cache, const std::shared_ptr<ProcessEvent>& event,
                              std::shared_ptr<ProcessCacheEntry>& handle) {
  if (!event) return Traced(StatusCode::UnexpectedFailure);
  ProcessEvent& e = *event;
  EventUpdater::UpdateProcessEvent(&e);
  const uint32_t opcode = e.HasOpcode() ? e.GetOpcode() : 0;
  const bool inKubernetes = Environment::IsInKubernetes();

  if (opcode == Fork)
    e.SetUniquePid(EnrichmentCommon::MakeProcessEntityId(e.GetPid(), e.GetTimestamp()));

  if (handle) {
    const bool retired = handle->retired_expiry_ms.load() != 0;
    if (retired && (opcode == Fork || opcode == Exec)) {
      handle.reset();
    } else if (!retired && handle->HasOpcode() && handle->GetOpcode() == AlreadyRunning) {
      if (opcode == Fork) return Traced(StatusCode::AlreadyReported);
      if (opcode == Exec && e.HasProcessPath() && handle->HasProcessPath() &&
          e.GetProcessPath() == handle->GetProcessPath())
        return Traced(StatusCode::AlreadyReported);
    }
  }

  bool isNew = false;
  if (!handle) {
    auto created = std::make_shared<ProcessCacheEntry>();
    if (!e.HasUniquePid())
      e.SetUniquePid(EnrichmentCommon::MakeProcessEntityId(e.GetPid(), e.GetTimestamp()));
    created->SetPid(e.GetPid());
    created->SetTimestamp(e.GetTimestamp());
    created->SetId(e.GetId());
    created->SetUniquePid(e.GetUniquePid());
    handle = std::move(created);
    isNew = true;
  }
  ProcessCacheEntry& c = *handle;

  if (opcode == Exec) {
    EnrichUtils::RecordPreviousImage(&c);
    if (c.HasProcessPath() && e.HasProcessPath() && e.GetProcessPath().Text() == "/proc/self/exe")
      e.SetProcessPath(c.GetProcessPath());
  } else if (opcode == Unshare) {
    if (inKubernetes) c.SetHasContainerInfo(false);
    return Traced(StatusCode::TheMessageIsIgnored);
  }

  if (opcode != Fork) ProcessEvent::CopyFields(&c, &e);
  if (e.CaptureSource == kProbeKindEbpf && !e.CgroupPath.empty()) c.CgroupPath = e.CgroupPath;

  switch (opcode) {
    case Fork:
      CompleteFork(cache, c, e, inKubernetes);
      break;
    case GidChange:
      c.ResolveGroupNames();
      TakeGroupNames(c, e);
      break;
    case UidChange:
      c.ResolveUserNames();
      TakeUserNames(c, e);
      break;
    case Exec:
      CompleteExec(cache, c, e, inKubernetes);
      break;
    case AlreadyRunning:
      CompleteAlreadyRunning(cache, c, e, inKubernetes);
      break;
    case Termination:
      if (e.HasTimestamp()) c.SetEndTime(e.GetTimestamp());
      if (inKubernetes && e.CaptureSource == kProbeKindEbpf) EnrichUtils::DecodeKubernetesCgroup(&c);
      break;
    default:
      if (!IsHandled(opcode)) return Traced(StatusCode::UnexpectedFailure);
      break;
  }

  if (inKubernetes && opcode == Exec) TakeAttestationToken(c);

  EnrichUtils::EnrichParent(cache, &c);
  EnrichUtils::EnrichSessionLeader(cache, &c);
  EnrichUtils::EnrichGroupLeader(cache, &c);
  EnrichUtils::EnrichEntryLeader(cache, &c);

  ProcessEvent::CopyFields(&e, &c);

  if (c.HasParentPid()) {
    if (std::shared_ptr<ProcessCacheEntry> parent =
            EnrichmentCommon::FindLive(cache, c.GetParentPid())) {
      if ((parent->HasTrusted() && parent->GetTrusted()) ||
          (parent->HasTrustedDescendant() && parent->GetTrustedDescendant()))
        e.SetTrustedDescendant(true);
    }
  }

  if (isNew) {
    const StatusCode status = cache.Insert(handle);
    if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  }
  if (opcode == Termination) RemoveFromLiveTable(cache, e.GetPid());
  if (opcode != Io) FieldAccess::ClearTerminalOutput(e);
  return StatusCode::Success;
}
