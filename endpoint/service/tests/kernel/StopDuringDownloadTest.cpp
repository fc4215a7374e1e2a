// A stop while the first policy application of a restart downloads the global manifest from a
// server that sends it at a byte a second.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "AgentRun.h"

namespace {

using namespace e2e;

class StopDuringDownload : public EndToEnd {};

TEST_F(StopDuringDownload, ASignalCancelsTheDownloadAndTheDeadlineRunsFromIt) {
  {
    const std::string log = "/opt/e2e-drip-first.log";
    auto run = Start(log, {.keptKeys = true});
    if (HasFailure()) return;
    run->SignalService(SIGTERM);
    ASSERT_TRUE(run->Wait(95000));
    ASSERT_EQ(run->ExitCode(), 0);
  }
  const std::string log = "/opt/e2e-drip-restart.log";
  AgentRun run(log, {.keptKeys = true, .dripTarget = "/manifest.zip", .manifestEtag = "run-2"});
  // The stored policy applies before the main loop starts; its manifest download stalls it.
  ASSERT_TRUE(run.WaitForLog("Attempting to download global artifacts", kStartMs)) << ReadWhole(log);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string text = ReadWhole(log);
        return text.find("Attempting to download global artifacts") != std::string::npos &&
               text.find("Starting Zivededi main execution") == std::string::npos;
      },
      kStartMs))
      << ReadWhole(log);
  // Long enough that the transfer is under way, far shorter than the server would take.
  ASSERT_FALSE(run.WaitForLog("Starting Zivededi main execution", 5000)) << ReadWhole(log);
  const auto signalled = std::chrono::steady_clock::now();
  run.SignalService(SIGTERM);
  ASSERT_TRUE(run.Wait(45000)) << "the stop waited on the download:\n" << ReadWhole(log);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(run.ExitCode(), 0) << ReadWhole(log);
  const std::string text = ReadWhole(log);
  const size_t aborting = text.find("Aborting due to signal");
  ASSERT_NE(aborting, std::string::npos) << text;
  // The watchdog counts from the signal, not from when the stopping thread gets to the stop.
  const size_t counting = text.find("Hard shutdown enforcer started", aborting);
  ASSERT_NE(counting, std::string::npos) << text;
  EXPECT_NE(text.find("Hard shutdown enforcer not needed", counting), std::string::npos) << text;
}

}  // namespace
