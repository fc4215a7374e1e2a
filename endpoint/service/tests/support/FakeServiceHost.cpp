#include "FakeServiceHost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "HostPaths.h"
#include "ServiceManager.h"

std::string SvcRead(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void SvcWrite(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

void SvcMakeDirs(const std::string& root, std::initializer_list<const char*> dirs) {
  for (const char* dir : dirs) {
    std::string path = root;
    std::stringstream parts(dir);
    std::string part;
    while (std::getline(parts, part, '/')) {
      if (part.empty()) continue;
      path += "/" + part;
      ::mkdir(path.c_str(), 0755);
    }
  }
}

FakeServiceHost::FakeServiceHost(const std::string& tmp, const char* manager)
    : root(tmp + "/host") {
  SvcMakeDirs("", {root.c_str()});
  SvcMakeDirs(root, {"bin", "sbin", "proc/1", "etc/systemd/system", "etc/init", "etc/init.d",
                     "lib/systemd/system"});
  const std::string script =
      "#!/bin/sh\n"
      "r='" +
      root +
      "'\n"
      "n=$(basename \"$0\")\n"
      "echo \"$n $*\" >> \"$r/tools.log\"\n"
      "case \"$1\" in\n"
      "  list|list-unit-files) cat \"$r/listing\" 2>/dev/null ;;\n"
      "  is-active) c=$(($(cat \"$r/active-count\" 2>/dev/null || echo 0) + 1))\n"
      "    echo $c > \"$r/active-count\"\n"
      "    [ -f \"$r/active-on\" ] && [ $c -ge $(cat \"$r/active-on\") ] || exit 3 ;;\n"
      "esac\n"
      "exit $(cat \"$r/$n.exit\" 2>/dev/null || echo 0)\n";
  for (const char* tool :
       {"/bin/systemctl", "/sbin/initctl", "/sbin/rc-update", "/sbin/rc-service"})
    SvcWrite(root + tool, script, 0755);
  const std::string kind = manager;
  if (kind == "systemd") ::symlink("/lib/systemd/systemd", (root + "/proc/1/exe").c_str());
  if (kind == "upstart")
    SvcWrite(root + "/sbin/init", "#!/bin/sh\necho 'init (upstart 1.12.1)'\n", 0755);
  if (kind == "openrc") SvcWrite(root + "/sbin/openrc-init", "", 0755);
  if (kind != "upstart") ::unlink((root + "/sbin/initctl").c_str());
  HostPaths::SetRoot(root);
  Services::SetActiveCheckPause(std::chrono::milliseconds(1));
}

FakeServiceHost::~FakeServiceHost() { HostPaths::SetRoot(""); }

std::vector<std::string> FakeServiceHost::Calls() const {
  std::vector<std::string> lines;
  std::stringstream log(SvcRead(root + "/tools.log"));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

void FakeServiceHost::ClearCalls() const { ::unlink((root + "/tools.log").c_str()); }
