#include "InstallLayout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "InstallPaths.h"
#include "support/LogCapture.h"
#include "support/PrivateTmpfs.h"

namespace {

struct LayoutStat {
  mode_t mode = 0;
  uid_t owner = 0;
  bool exists = false;
};

LayoutStat LayoutStatOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {info.st_mode & 07777, info.st_uid, S_ISDIR(info.st_mode)};
}

TEST(InstallLayout, EachArchitectureInstallsItsOwnRows) {
  struct Case {
    const char* word;
    uint32_t architecture;
    size_t installed;
    const char* program;  // the package entry that becomes norvane-endpoint
    const char* connectHook;
  };
  const Case cases[] = {
      {"x64", 2, 24, "64_Bit_Endpoint_Linux", "KprobeConnectHook_x64.bpf.o"},
      {"arm64", 4, 24, "Aarch_64_Bit_Endpoint_Linux", "KprobeConnectHook_arm64.bpf.o"},
      {"aarch64", 4, 24, "Aarch_64_Bit_Endpoint_Linux", "KprobeConnectHook_arm64.bpf.o"},
      {"x86", 1, 23, "32_Bit_Endpoint_Linux", nullptr},
      {"sparc64", 0, 0, nullptr, nullptr},
  };
  const std::string root = "/r/opt/Norvane/Zivededi/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const InstallLib::InstallConfig config = InstallLib::MakeInstallConfig(root, c.word);
    EXPECT_EQ(config.architecture, c.architecture);
    ASSERT_EQ(config.files.size(), 27u);
    size_t installed = 0;
    for (const InstallLib::InstallFile& file : config.files) {
      if (file.installedPath.empty()) continue;
      ++installed;
      EXPECT_EQ(file.installedPath, file.targetDirectory + file.installedName);
      EXPECT_EQ(file.mode, file.installedName == "norvane-endpoint" ? 0500u : 0600u)
          << file.packageName;
      if (file.installedName == "norvane-endpoint") {
        EXPECT_EQ(file.packageName, c.program);
      }
      if (file.installedName == "KprobeConnectHook.bpf.o") {
        EXPECT_EQ(file.packageName, c.connectHook);
      }
    }
    EXPECT_EQ(installed, c.installed);

    std::string path;
    LogCapture logs({LogError});
    const StatusCode notice = config.GetInstalledFilePath("NOTICE.txt", path);
    const StatusCode hook = config.GetInstalledFilePath("KprobeConnectHook.bpf.o", path);
    if (c.architecture == 0) {
      EXPECT_EQ(notice, StatusCode::NotFound);
      EXPECT_EQ(logs.Count("Unable to find endpoint binary path."), 2u);
    } else {
      EXPECT_EQ(notice, 0);
      EXPECT_EQ(hook, c.connectHook ? StatusCode::Success : StatusCode::NotFound);
    }
    ASSERT_EQ(config.GetInstalledFilePath("norvane-endpoint", path),
              c.program ? StatusCode::Success : StatusCode::NotFound);
    if (c.program) {
      EXPECT_EQ(path, root + "norvane-endpoint");
    }
  }
}

TEST(InstallLayout, DirectoriesAndTheFilesTheyHold) {
  const InstallLib::InstallConfig config =
      InstallLib::MakeInstallConfig("/opt/Norvane/Zivededi/", "x64");
  using D = InstallLib::InstallDirectory;
  const std::pair<D, const char*> expected[] = {
      {D::VendorRoot, "/opt/Norvane/"},
      {D::InstallRoot, "/opt/Norvane/Zivededi/"},
      {D::StateDir, "/opt/Norvane/Zivededi/state/"},
      {D::CacheDir, "/opt/Norvane/Zivededi/cache/"},
      {D::QuarantineFolder, ".nquarantine"},
      {D::ArtifactsStateDir, "/opt/Norvane/Zivededi/state/artifacts/"},
      {D::GlobalArtifactsCacheDir, "/opt/Norvane/Zivededi/cache/artifacts/"},
      {D::EbpfDir, "/opt/Norvane/Zivededi/cache/eBPF/"},
      {D::GlobalArtifactsDir, "/opt/Norvane/Zivededi/state/artifacts/global-artifacts/"},
      {D::ResourcesDir, "/opt/Norvane/Zivededi/cache/resources/"},
  };
  for (const auto& [entry, path] : expected) EXPECT_EQ(config.Directory(entry), path);
  std::string path;
  for (const auto& [name, where] :
       {std::pair<const char*, const char*>{"manifest.json",
                                            "/opt/Norvane/Zivededi/state/artifacts/global-artifacts/"},
        {"TcFilter.bpf.o", "/opt/Norvane/Zivededi/cache/eBPF/"},
        {"TracepointConnectHook.bpf.o", "/opt/Norvane/Zivededi/cache/eBPF/"},
        {"LICENSE.txt", "/opt/Norvane/Zivededi/"}}) {
    ASSERT_EQ(config.GetInstalledFilePath(name, path), 0) << name;
    EXPECT_EQ(path, std::string(where) + name);
  }
}

TEST(InstallLayout, CreatedFoldersGetTheirModesAndRootAsOwner) {
  RunInPrivateTmpfs([](const std::string& tmp) {
    ::umask(022);
    const std::string vendor = tmp + "/opt/Norvane";
    const std::string install = vendor + "/Zivededi";
    InstallLib::SetInstallRoot(install);
    ASSERT_EQ(InstallLib::CreateDirectory(install + "/cache/resources/"), 0);
    const std::pair<std::string, mode_t> modes[] = {
        {tmp + "/opt", 0700}, {vendor, 0755}, {install, 0755},
        {install + "/cache", 0700}, {install + "/cache/resources", 0755}};
    for (const auto& [path, mode] : modes) {
      EXPECT_TRUE(LayoutStatOf(path).exists) << path;
      EXPECT_EQ(LayoutStatOf(path).mode, mode) << path;
    }

    // A target found with another mode and owner is given its own; the vendor root never is.
    ASSERT_EQ(::chmod(vendor.c_str(), 0711), 0);
    ASSERT_EQ(::chown(vendor.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod((install + "/cache").c_str(), 0777), 0);
    ASSERT_EQ(::chown((install + "/cache").c_str(), 1000, 1000), 0);
    ASSERT_EQ(InstallLib::CreateDirectory(vendor + "/"), 0);
    ASSERT_EQ(InstallLib::CreateDirectory(install + "/cache"), 0);
    EXPECT_EQ(LayoutStatOf(vendor).mode, 0711u);
    EXPECT_EQ(LayoutStatOf(vendor).owner, 1000u);
    EXPECT_EQ(LayoutStatOf(install + "/cache").mode, 0700u);
    EXPECT_EQ(LayoutStatOf(install + "/cache").owner, 0u);

    // A file in the way, and a read-only file system.
    ASSERT_EQ(::close(::open((tmp + "/blocker").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    LogCapture logs({LogError});
    EXPECT_EQ(InstallLib::CreateDirectory(tmp + "/blocker/state"),
              StatusCode::InstallationUnableToCreateRequiredDirectoriesToContinue);
    EXPECT_EQ(logs.Count("Unable to create directory " + tmp + "/blocker"), 1u);
    ASSERT_EQ(::mount(nullptr, tmp.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    InstallLib::SetInstallRoot(tmp + "/fresh");
    EXPECT_EQ(InstallLib::GetStateDirectory(), tmp + "/fresh/state/");
    EXPECT_FALSE(LayoutStatOf(tmp + "/fresh").exists);
    InstallLib::SetInstallRoot("");
  });
}

}  // namespace
