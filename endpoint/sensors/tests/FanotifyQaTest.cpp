#include <gtest/gtest.h>

#include <string>

#include "EventSources.h"
#include "Fanotify.h"
#include "FanotifyQa.h"
#include "MountInfo.h"
#include "support/LogCapture.h"

namespace {

// A mount of a default monitored type on a capture that was never started: without the
// test-mode switch it is tried (and fails, no descriptor), with it it is ignored at once.
TEST(FanotifyQaSwitch, IgnoringTheDefaultsSkipsDefaultMonitoredMounts) {
  struct Case {
    bool installed;
    bool on;
    bool ignored;
  };
  static bool on = false;
  const Case cases[] = {{false, false, false}, {true, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    on = c.on;
    FanotifyQa::SetIgnoreDefaults(c.installed ? [] { return on; } : FanotifyQa::Switch{});
    EventSources sources;
    sources.filesystemLists.ignoreUnknownFilesystems = true;
    Fanotify fanotify([](int, const std::string&, int, bool*) -> StatusCode { return 0; },
                      [](int, const std::string&, int, bool) {});
    MountInfo entry;
    entry.line = "36 35 98:0 / /data rw,noatime master:1 - ext4 /dev/root rw";
    ASSERT_EQ(static_cast<int32_t>(entry.Parse()), 0);
    LogCapture log({LogDebug});
    fanotify.OnMountChange(sources, entry, Fanotify::MountAdded);
    EXPECT_EQ(log.Count("Ignoring filesystem: ext4 mounted at /data"), c.ignored ? 1u : 0u)
        << c.installed << c.on;
    EXPECT_TRUE(sources.markedMounts.empty());
  }
  FanotifyQa::SetIgnoreDefaults(nullptr);
}

}  // namespace
