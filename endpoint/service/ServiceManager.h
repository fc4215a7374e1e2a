#pragma once

#include <chrono>
#include <string>

#include "InitSystem.h"
#include "StatusCode.h"

// The agent's own service and the management agent's, driven through the detected service
// manager's command-line tools (InitSystemHost); every call detects the manager afresh.
namespace Services {

inline constexpr const char* kServiceName = "NorvaneEndpoint";

// With no manager a service counts as existing, so an install refuses to go on.
bool ServiceExists(const std::string& name);
// Enables and starts the service; on systemd waits for it to become active (20 checks).
StatusCode StartAndWait(const std::string& name);
StatusCode StartServices();
// AlreadyExists, logged, when the agent's service is known to the manager.
StatusCode CheckServiceAbsent();
// Stops and disables the agent's service and removes its definition file.
StatusCode RemoveServices(bool& rebootRequired);
// OpenRC only: stops the service and keeps it in its runlevel.
StatusCode StopService(const std::string& name);
StatusCode RemoveExistingFile(const std::string& path, bool* removed = nullptr);
std::string SystemdUnitPath(const std::string& name);
std::string UpstartJobPath(const std::string& name);
std::string OpenrcScriptPath(const std::string& name);
// The pause between two systemd activity checks (tests).
void SetActiveCheckPause(std::chrono::milliseconds pause);
// How often a start checks that the systemd service is active before it fails (tests).
constexpr int kActiveChecks = 20;
void SetActiveChecks(int checks);

// The definition of the agent's service for the detected manager, for the installed program
// with the argument "run".
StatusCode WriteServiceFiles();
// A new file (never one found at the path) with the text and then the mode; removed again when
// either fails.
StatusCode WriteConfigurationFile(const std::string& path, const std::string& text, uint32_t mode);

}  // namespace Services

namespace Systemd {
bool ServiceExists(const std::string& name);
StatusCode CreateService(const std::string& name, const std::string& commandLine);
}  // namespace Systemd

namespace Upstart {
bool ServiceExists(const std::string& name);
StatusCode CreateService(const std::string& name, const std::string& commandLine);
}  // namespace Upstart

namespace Openrc {
bool ServiceExists(const std::string& name);
// Always 0: a service that is not running stops with a failing exit.
StatusCode StopService(const std::string& name, bool keepEnabled);
// InvalidParameter when the program is no executable; ExternalFailure when it exits non-zero.
StatusCode RunCommand(const std::string& program, const std::string& arguments);
StatusCode CreateService(const std::string& name, const std::string& commandLine);
}  // namespace Openrc
