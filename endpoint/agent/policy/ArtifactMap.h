#pragma once

#include <map>
#include <string>

// Artifact name to content, as the section readers and the configure callbacks see them.
using ArtifactMap = std::map<std::string, std::string>;
