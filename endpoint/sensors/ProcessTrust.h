#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "StatusCode.h"

namespace Value {
class Map;
}

// Trust lists: the whole lists become the trusted-application filter lists; the user list's
// executable paths become the pids of the kernel probes' trusted-process map, refreshed once a
// minute by a Cron job while an ebpf or plexon watcher runs.
namespace Trust {

// Either document may be null, not both (UnexpectedFailure then). The user document's paths
// are taken first; the lists then load as Trust::Set loads them.
StatusCode SetLists(const Value::Map* user, const Value::Map* global);

}  // namespace Trust

constexpr size_t kMaxTrustedPaths = 500;
constexpr size_t kMaxTrustedPids = 512;

// Stores the executable paths of a user trust list and registers the refresh job; a malformed
// list changes nothing.
void SetLinuxTrustedApps(const Value::Map& document);
// The refresh job (period 60 s): the pids of processes running a trusted path replace the
// kernel map's content.
void ProcessTrustCronHandler(void* context);
// The pids, in process order, whose executable is a trusted path; false past 512 matches.
bool MatchTrustedPids(const std::vector<std::pair<uint32_t, std::string>>& processes,
                      const std::vector<std::string>& trustedPaths, std::vector<uint32_t>& pids);
// Removes the job and clears its flag, so the next list registers it again.
void RemoveProcessTrustJob();

// The running processes as (pid, executable path); tests replace the /proc listing.
using TrustProcessLister =
    std::function<StatusCode(std::vector<std::pair<uint32_t, std::string>>& processes)>;
void SetTrustProcessLister(TrustProcessLister lister);
