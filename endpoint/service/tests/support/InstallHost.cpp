#include "InstallHost.h"

#include <sys/stat.h>

#include <algorithm>

#include "CompressLib.h"
#include "InstallLayout.h"
#include "InstallPaths.h"
#include "Installer.h"
#include "ServiceManager.h"
#include "VaultConfig.h"

InstallHost::InstallHost(const std::string& root, const char* manager)
    : tmp(root), services(root, manager) {
  vendorRoot = tmp + "/opt/Norvane/";
  installRoot = vendorRoot + "Zivededi/";
  SvcMakeDirs(tmp, {"opt", "vol1", "vol2", "packages"});
  std::string mtab;
  for (const char* name : {"vol1", "vol2"}) {
    volumes.push_back(tmp + "/" + name);
    mtab += "tmpfs " + volumes.back() + " tmpfs rw 0 0\n";
  }
  SvcWrite(services.root + "/etc/mtab", mtab);
  InstallLib::SetInstallRoot(installRoot);
  InstallLib::SetRemovalPause(std::chrono::milliseconds(1));
  // A start that fails is what the install tests need, not how long it is waited for: each
  // check runs a tool, a fork of this large process.
  Services::SetActiveChecks(2);
  VaultConfig::Instance().SetStore(nullptr);
}

InstallHost::~InstallHost() {
  VaultConfig::Instance().SetStore(nullptr);
  InstallLib::SetRemovalPause(std::chrono::milliseconds(1000));
  Services::SetActiveChecks(Services::kActiveChecks);
  InstallLib::SetInstallRoot("");
}

std::string InstallHost::Package(const PackageEntries& entries) const {
  static int made = 0;
  const std::string archive = tmp + "/packages/package" + std::to_string(++made) + ".zip";
  const std::string source = tmp + "/packages/entry";
  for (const auto& [name, content] : entries) {
    ::unlink(source.c_str());
    SvcWrite(source, content);
    if (CompressLib::ZipAddFile(source, archive, name, 6, true, nullptr) != 0) return "";
  }
  return archive;
}

PackageEntries InstallHost::FullPackage(const std::string& program) {
  PackageEntries entries;
  for (const InstallLib::InstallFile& file : InstallLib::MakeInstallConfig("/x/", "x64").files) {
    const bool isProgram = file.installedName == "norvane-endpoint";
    entries.emplace_back("bundle/" + file.packageName,
                         isProgram ? program : "content of " + file.packageName);
  }
  return entries;
}

PackageEntries InstallHost::Without(PackageEntries entries, const std::string& packageName) {
  entries.erase(
      std::remove_if(entries.begin(), entries.end(),
                     [&](const auto& entry) { return entry.first == "bundle/" + packageName; }),
      entries.end());
  return entries;
}
