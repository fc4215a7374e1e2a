#pragma once

#include <string>

#include "StatusCode.h"

// The running service's side of the local command channel.
namespace ServiceCommsFunctions {

// Command 4: a JSON object whose member "uninstall" says whether the stop is part of an
// uninstall. InvalidInput, and no stop, for anything else.
StatusCode HandleStop(const std::string& request, std::string& reply);
// Command 12: the service answers, so it is healthy.
StatusCode HandleHealthCheck(const std::string& request, std::string& reply);

}  // namespace ServiceCommsFunctions
