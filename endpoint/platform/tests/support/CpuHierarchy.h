#pragma once

#include <string>

// The mount point of the version 1 hierarchy with the cpu controller, as the agent picks it;
// empty when there is none.
std::string CpuHierarchy();

// The whole content of a file; empty when it cannot be read.
std::string FileContent(const std::string& path);

// The agent's group in that hierarchy when a test may create it here: as root, with the
// hierarchy mounted and no agent group present. Otherwise empty, with the reason to skip.
std::string AgentGroupForTest(std::string& whyNot);
