#pragma once

#include <cstdint>
#include <vector>

#include "HostIsolationLists.h"
#include "StatusCode.h"

// What host isolation asks of the kernel side: the eBPF mechanism, or a recorder in tests.
class IsolationBackend {
 public:
  virtual ~IsolationBackend() = default;
  // Covers every interface but lo that is not covered yet.
  virtual StatusCode Enable() = 0;
  // From every interface of the host, or only from those this process covered.
  virtual StatusCode Disable(bool allInterfaces) = 0;
  virtual StatusCode SetSubnets(const SubnetList& subnets) = 0;
  virtual StatusCode SetPids(const std::vector<int64_t>& pids) = 0;
  // The stop step: lifts what this process covered and removes the pin folders.
  virtual void Shutdown() = 0;
};
