#pragma once

#include <functional>
#include <string>
#include <vector>

// The names of the environment variables process events capture
// ("advanced.capture_env_vars"), written by the events configuration under their own
// read-write lock.
namespace CaptureSettings {

void SetEnvironmentNames(std::vector<std::string> names);
std::vector<std::string> GetEnvironmentNames();
// Runs the reader with the names, the lock held for reading throughout; false without running
// it when no name is configured.
bool WithEnvironmentNames(const std::function<void(const std::vector<std::string>&)>& reader);

}  // namespace CaptureSettings
