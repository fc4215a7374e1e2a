#pragma once

#include <functional>
#include <map>
#include <string>

namespace agent {

// Returns the content of one diagnostic file; failures are reported inside the content.
using DiagnosticHook = std::function<std::string()>;

struct DiagHook {
  std::string description;
  std::string filename;
  std::string contentType;
  DiagnosticHook hook;
  std::string optionalWithParamTag;  // empty: always runs
};

using DiagHooks = std::map<std::string, DiagHook>;

}  // namespace agent
