#include "support/CpuHierarchy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

std::string CpuHierarchy() {
  std::ifstream mounts("/proc/mounts");
  std::string device, point, type, options, found;
  while (mounts >> device >> point >> type >> options) {
    mounts.ignore(1 << 16, '\n');
    if (type == "cgroup" && ("," + options + ",").find(",cpu,") != std::string::npos) {
      found = point;
    }
  }
  return found;
}

std::string FileContent(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string AgentGroupForTest(std::string& whyNot) {
  if (geteuid() != 0) {
    whyNot = "needs root to write the cpu hierarchy";
    return {};
  }
  const std::string hierarchy = CpuHierarchy();
  if (hierarchy.empty()) {
    whyNot = "no version 1 cgroup hierarchy with the cpu controller";
    return {};
  }
  const std::string group = hierarchy + "/norvaneendpoint";
  struct stat info;
  if (stat(group.c_str(), &info) == 0) {
    whyNot = "the agent's group exists already; an agent may be running here";
    return {};
  }
  return group;
}
