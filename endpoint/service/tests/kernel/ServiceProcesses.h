#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "support/DocumentLogFixture.h"

// The first child of a process; -1 when it has none. A run's server has the management agent as
// its child, and the agent the service.
inline pid_t ChildOf(pid_t parent) {
  if (parent <= 0) return -1;
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
  pid_t child = -1;
  children >> child;
  return child;
}

// The CPU-limit group a service leaves behind, in every cpu hierarchy, once a killed service has
// left it.
inline void RemoveCpuGroup(const std::string& name) {
  std::ifstream mounts("/proc/mounts");
  std::string device, point, type, options, rest;
  while (mounts >> device >> point >> type >> options && std::getline(mounts, rest)) {
    if (type == "cgroup2" || (type == "cgroup" && options.find("cpu") != std::string::npos)) {
      const std::string group = point + "/" + name;
      WaitUntil([&] { return rmdir(group.c_str()) == 0 || errno != EBUSY; }, 10000);
    }
  }
}
