#include "PolicyDiz.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "LinuxSection.h"
#include "ParsedPolicy.h"
#include "PolicyEvents.h"
#include "PolicyResponse.h"
#include "Value.h"

namespace {

TEST(PolicyDizTest, FileSystemListsAndMalwareMode) {
  const struct {
    const char* body;
    std::set<std::string> monitored, ignored;
    bool malware;
    std::string malwareStatus;
  } cases[] = {
      {R"({})", {}, {}, false, ""},
      {R"({"advanced":{"fanotify":{"ignore_unknown_filesystems":false,"monitored_filesystems":"xfs"}}})",
       {}, {}, false, ""},
      {R"({"advanced":{"fanotify":{"monitored_filesystems":"xfs,ext4,xfs","ignored_filesystems":"nfs"}}})",
       {"ext4", "xfs"}, {"nfs"}, false, ""},
      {R"({"advanced":{"fanotify":{"ignore_unknown_filesystems":false,"ignored_filesystems":"a, b"}}})",
       {}, {"a", " b"}, false, ""},
      {R"({"malware":{"mode":"prevent"}})", {}, {}, true, ""},
      {R"({"malware":{"mode":"detect"}})", {}, {}, true, ""},
      {R"({"malware":{"mode":"off"}})", {}, {}, false, ""},
      {R"({"malware":{"mode":"Prevent"}})", {}, {}, false, "failure"},
  };
  for (const auto& c : cases) {
    PolicyDiz section;
    Value::Map response;
    EXPECT_EQ(section.Read(LinuxSection(c.body), response), StatusCode::Success);
    EXPECT_EQ(section.monitoredFilesystems, c.monitored) << c.body;
    EXPECT_EQ(section.ignoredFilesystems, c.ignored) << c.body;
    EXPECT_EQ(section.malwareEnabled, c.malware) << c.body;
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureMalware),
              c.malwareStatus) << c.body;
  }
}

TEST(PolicyDizTest, TerminalLimitsAreReadOnlyWithSessionDataAndTerminalOutput) {
  const std::string limits =
      R"("advanced":{"tty_io":{"max_kilobytes_per_event":64,"max_kilobytes_per_process":128,)"
      R"("max_event_interval_seconds":10}})";
  const struct {
    std::string body;
    bool session, tty;
    uint64_t perEvent, perProcess, interval;
  } cases[] = {
      {R"({"events":{"session_data":true,"tty_io":true},)" + limits + "}", true, true, 64, 128, 10},
      {R"({"events":{"session_data":false,"tty_io":true},)" + limits + "}", false, true, 512, 512, 30},
      {R"({"events":{"session_data":true},)" + limits + "}", true, false, 512, 512, 30},
  };
  for (const auto& c : cases) {
    PolicyDiz section;
    Value::Map response;
    section.Read(LinuxSection(c.body), response);
    EXPECT_EQ(section.sessionData, c.session) << c.body;
    EXPECT_EQ(section.ttyIo, c.tty) << c.body;
    EXPECT_EQ(section.ttyMaxKbPerEvent, c.perEvent) << c.body;
    EXPECT_EQ(section.ttyMaxKbPerProcess, c.perProcess) << c.body;
    EXPECT_EQ(section.ttyMaxIntervalSeconds, c.interval) << c.body;
  }
}

TEST(PolicyDizTest, HashesComeFromTheEventsReaderAndEnvironmentNamesFromTheList) {
  PolicyDiz alone;
  Value::Map response;
  alone.Read(LinuxSection(R"({"advanced":{"capture_env_vars":"PATH,HOME,PATH,"}})"), response);
  EXPECT_FALSE(alone.md5);
  EXPECT_FALSE(alone.sha1);
  EXPECT_TRUE(alone.sha256);
  EXPECT_EQ(alone.captureEnvVars, (std::vector<std::string>{"PATH", "HOME"}));

  ParsedPolicy parsed;
  auto& events = dynamic_cast<PolicyEvents&>(*parsed.sections.at("events"));
  events.md5 = true;
  events.sha256 = false;
  ASSERT_NE(dynamic_cast<PolicyDiz*>(parsed.sections.at("diz").get()), nullptr);
  PolicyDiz section;
  section.Read(LinuxSection("{}"), response, &parsed, ArtifactMap());
  EXPECT_TRUE(section.md5);
  EXPECT_FALSE(section.sha1);
  EXPECT_FALSE(section.sha256);
  EXPECT_TRUE(section.onWriteScan);
  EXPECT_TRUE(section.ignoreUnknownFilesystems);
}

}  // namespace
