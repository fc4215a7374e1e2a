#include "EnrichUtils.h"

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "CaptureSettings.h"
#include "EnrichmentCommon.h"
#include "FieldAccess.h"
#include "Log.h"
#include "NestedEvents.h"
#include "PlatformTime.h"
#include "ProcFile.h"
#include "ProcessStat.h"
#include "UserGroupCache.h"

namespace EnrichUtils {
namespace {

constexpr size_t kMaxPreviousImages = 16;

uint64_t ClockTicksPerSecond() {
  static const uint64_t rate = [] {
    const long value = sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<uint64_t>(value) : uint64_t{100};
  }();
  return rate;
}

// The supplemental groups of the entry's effective user from the user and group cache; the
// field stays unset when the user, or one of the group names, is unknown.
void ResolveSupplementalGroups(ProcessEvent& entry) {
  if (entry.HasSupplementalGroups() || !entry.HasProcessEffectiveUserId()) return;
  std::shared_ptr<const UserGroupCache> snapshot = UserGroupCache::Current();
  if (!snapshot) {
    if (UserGroupCache::skipSystemLookups) {
      NV_TRACE_CLEANUP(StatusCode::NotFound);
      return;
    }
    UserGroupCache::Refresh();
    snapshot = UserGroupCache::Current();
    if (!snapshot) {
      NV_TRACE_CLEANUP(StatusCode::NotFound);
      return;
    }
  }
  const uint32_t uid = entry.GetProcessEffectiveUserId();
  if (snapshot->users.find(uid) == snapshot->users.end()) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return;
  }
  std::vector<UserGroupNested> groups;
  const auto memberships = snapshot->memberships.find(uid);
  if (memberships != snapshot->memberships.end()) {
    for (uint32_t gid : memberships->second) {  // a std::set: ascending ids
      const auto name = snapshot->groups.find(gid);
      if (name == snapshot->groups.end()) {
        NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
        return;
      }
      UserGroupNested group;
      group.SetId(gid);
      group.SetName(name->second);
      groups.push_back(std::move(group));
    }
  }
  entry.SetSupplementalGroups(std::move(groups));
}

}  // namespace

void EnrichParent(ProcessCache& cache, ProcessEvent* entry) {
  if (entry == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  if (!entry->HasParentPid()) {
    NV_LOG(LogDebug, "Parent pid not set for pid(%d)", entry->GetPid());
    return;
  }
  const uint32_t parentPid = entry->GetParentPid();
  std::shared_ptr<ProcessCacheEntry> parent = EnrichmentCommon::FindLive(cache, parentPid);
  if (!parent) {
    NV_LOG(LogDebug, "Parent process not found for pid(%d)", static_cast<int>(parentPid));
    return;
  }
  FieldAccess::ParentFacts facts;
  FieldAccess::CopyParent(*entry, *parent, facts);
  if (!facts.hasGroupLeaderPid) return;
  if (std::shared_ptr<ProcessCacheEntry> leader =
          EnrichmentCommon::FindLive(cache, facts.groupLeaderPid))
    FieldAccess::CopyParentGroupLeader(*entry, *leader);
}

void RecordPreviousImage(ProcessEvent* entry) {
  if (entry == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  const bool hasPath = entry->HasProcessPath();
  const bool hasArgs = entry->HasArgs();
  if (!hasPath && !hasArgs) return;
  std::vector<PreviousProcessNested> previous;
  if (entry->HasPrevious()) previous = entry->GetPrevious();
  if (previous.size() > kMaxPreviousImages - 1) {
    std::vector<PreviousProcessNested> kept;
    kept.reserve(kMaxPreviousImages);
    kept.push_back(previous.front());
    kept.insert(kept.end(), previous.end() - (kMaxPreviousImages - 2), previous.end());
    previous = std::move(kept);
  }
  PreviousProcessNested image;
  if (hasPath) image.SetPath(entry->GetProcessPath());
  if (hasArgs) image.SetArgs(entry->GetArgs());
  previous.push_back(std::move(image));
  entry->SetPrevious(std::move(previous));
}

StatusCode ProcStartTimeToTicks(uint64_t clockTicks, uint64_t& ticks) {
  const uint64_t sinceBoot = clockTicks * 1000000000ull / ClockTicksPerSecond();
  uint64_t wall = 0;
  const StatusCode status = TimeUtils::BootRelativeToWallClock(wall, sinceBoot);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  ticks = wall / 100 + EnrichmentCommon::kTicksTo1970;
  return StatusCode::Success;
}

void EnrichFromProcStat(ProcessEvent* entry, const ProcessEvent* event) {
  if (entry == nullptr || event == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  const bool eventSaysEnough =
      event->HasInteractive() && event->HasGroupLeaderPid() && entry->HasStartTime();
  if (!eventSaysEnough) {
    ProcessStat::Facts stat;
    if (ProcessStat::Read(event->GetPid(), stat) == StatusCode::Success) {
      if (!event->HasTtyCharDeviceMajor() && stat.ttyNr != 0) {
        entry->SetTtyCharDeviceMajor(static_cast<uint32_t>(stat.ttyNr >> 8));
        entry->SetTtyCharDeviceMinor(static_cast<uint32_t>(stat.ttyNr & 0xFF));
      }
      uint64_t start = 0;
      if (!entry->HasStartTime() && ProcStartTimeToTicks(stat.startTime, start) == StatusCode::Success)
        entry->SetStartTime(start);
      if (!event->HasGroupLeaderPid() && stat.pgrp != 0)
        entry->SetGroupLeaderPid(static_cast<uint32_t>(stat.pgrp));
    }
    entry->SetInteractive(entry->HasTtyCharDeviceMajor() && entry->GetTtyCharDeviceMajor() != 0);
  }
  ResolveSupplementalGroups(*entry);
}

void CaptureEnvironment(ProcessEvent* entry, const ProcessEvent* event) {
  if (entry == nullptr || event == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  CaptureSettings::WithEnvironmentNames([&](const std::vector<std::string>& names) {
    std::vector<std::string> entries;
    const StatusCode status =
        ProcFile::ReadEnviron(static_cast<uint32_t>(event->GetPid()), names, entries);
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return;
    }
    entry->SetEnvironmentVariables(std::move(entries));
  });
}

}  // namespace EnrichUtils
