// The key that checked the stored configuration outlives a configuration that names none: three
// starts of the service, each beside a fake-agent that signs with the key pair it is given.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "AgentRun.h"

namespace {

using namespace e2e;

class SigningKeyAcrossRestarts : public EndToEnd {};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(SigningKeyAcrossRestarts, AStrangersConfigurationIsRefusedAfterOneThatNamedNoKey) {
  constexpr const char* kRefused = "Not applying config from agent because signature verification failed: ";
  struct Start {
    const char* name;
    const char* key;
    bool unnamed;
    bool accepted;
  };
  const Start starts[] = {
      {"K1 naming K1", "/opt/e2e-signing-k1.pem", false, true},
      {"K1 naming no key", "/opt/e2e-signing-k1.pem", true, true},
      {"a stranger's K2 naming K2", "/opt/e2e-signing-k2.pem", false, false},
  };
  int index = 0;
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    const std::string log = "/opt/e2e-signing-" + std::to_string(index++) + ".log";
    AgentRun run(log, {.keptKeys = true, .agentKey = start.key, .unnamedKey = start.unnamed});
    ASSERT_TRUE(run.WaitForLog("Starting Zivededi main execution", kStartMs)) << ReadWhole(log);
    if (start.accepted) {
      ASSERT_TRUE(run.WaitForLog("Wrote config file received from agent", kStartMs)) << ReadWhole(log);
      ASSERT_TRUE(WaitUntil(
          [&] {
            const std::string text = ReadWhole(log);
            const size_t written = text.find("Wrote config file received from agent");
            return text.find("Successfully applied policy", written) != std::string::npos;
          },
          kStartMs))
          << ReadWhole(log);
    } else {
      ASSERT_TRUE(run.WaitForLog(kRefused, kStartMs)) << ReadWhole(log);
      // The stored configuration still checks out with the key kept for it, and applies.
      ASSERT_TRUE(run.WaitForLog("Successfully applied policy", kStartMs)) << ReadWhole(log);
    }
    run.SignalService(SIGTERM);
    ASSERT_TRUE(run.Wait(95000)) << "the service did not stop";
    EXPECT_EQ(run.ExitCode(), 0);
    const std::string text = ReadWhole(log);
    if (start.accepted) {
      EXPECT_EQ(Count(text, kRefused), 0u) << text;
      continue;
    }
    EXPECT_EQ(Count(text, "Wrote config file received from agent"), 0u) << text;
    EXPECT_NE(text.find(R"("state":"FAILED","message":"Configuration refused: signature verification )"
                        R"(failed: Signature could not be verified")"),
              std::string::npos)
        << "the agent is told: " << text;
  }
}

}  // namespace
