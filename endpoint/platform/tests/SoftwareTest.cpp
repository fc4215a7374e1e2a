#include "Software.h"

#include <gtest/gtest.h>

#include <string>

#include "HostPaths.h"
#include "support/TestFiles.h"

namespace {

TEST(Software, DetectOsFromReleaseFiles) {
  struct Case {
    const char* host;
    int32_t status;
    const char* name;
    const char* version;
  } cases[] = {
      {"os/redhat-first", 0, "redhat", "9.2"},
      {"os/debian", 0, "debian", "12.11"},
      {"os/debian-no-version-file", 0, "debian", "12"},
      {"os/centos-stream", 0, "centosstream", "9"},
      {"os/ubuntu-number", 0, "ubuntu", "20.04.6"},
      {"os/ubuntu-focal", 0, "ubuntu", "Focal Fossa"},
      {"os/sles", 0, "sles", "15.4"},
      {"os/sles-major", 0, "sles", "15"},
      {"os/amazon", 0, "amazon_linux", "2023"},
      {"os/fedora", 0, "fedora", "38"},
      {"os/suse-enterprise", StatusCode::NotFound, "", ""},
      {"os/none", StatusCode::NotFound, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HostPaths::SetRoot(DataPath(c.host));
    std::string name = "", version = "";
    EXPECT_EQ(Software::DetectOs(name, version), c.status);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(version, c.version);
  }
  HostPaths::SetRoot("");
}

TEST(Software, ReleaseFileAboveTheLimitIsPassedOver) {
  TempDir dir;
  std::string big(0x100000, '#');
  big += "\nFedora release 38\n";
  dir.Write("etc/os-release", big);
  HostPaths::SetRoot(dir.Path());
  std::string name, version;
  EXPECT_EQ(Software::DetectOs(name, version), StatusCode::NotFound);
  dir.Write("etc/gentoo-release", "Gentoo Base System release 2.14\n");
  EXPECT_EQ(Software::DetectOs(name, version), 0);
  EXPECT_EQ(name, "gentoo");
  EXPECT_EQ(version, "2.14");
  HostPaths::SetRoot("");
}

TEST(Software, Host) {
  std::string name, version;
  if (Software::DetectOs(name, version) != 0) GTEST_SKIP() << "no known release file on this host";
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find(' '), std::string::npos);
}

}  // namespace
