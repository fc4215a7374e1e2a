#pragma once

#include <memory>
#include <string>
#include <vector>

#include "StatusCode.h"

namespace InstallLib {

enum InitSystem : uint8_t { NoInitSystem = 0, Upstart = 1, Systemd = 2, Openrc = 3 };

}  // namespace InstallLib

// What the service host asks of the machine's init system. Tests put their own in place; the
// default looks at the host's files (HostPaths) and runs the init system's programs.
class InitSystemHost {
 public:
  virtual ~InitSystemHost() = default;
  virtual InstallLib::InitSystem Detect() = 0;
  // Runs the program with the arguments, without a shell; 0 when it ran and exited 0.
  virtual StatusCode Run(const std::vector<std::string>& argv) = 0;
  // The same, handing over what the program printed.
  virtual StatusCode RunCapture(const std::vector<std::string>& argv, std::string& output) {
    output.clear();
    return Run(argv);
  }

  static std::shared_ptr<InitSystemHost> Instance();
  // Null goes back to the host's own.
  static void Replace(std::shared_ptr<InitSystemHost> host);
};

namespace Services {

InstallLib::InitSystem DetectServiceMethod();

}  // namespace Services

namespace Openrc {

// Without keepEnabled the service first leaves its runlevel; then it is stopped. Always 0: a
// service that is not running stops with a failing exit.
StatusCode SetServiceEnabled(const std::string& service, bool keepEnabled);

}  // namespace Openrc
