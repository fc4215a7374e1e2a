#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "Client.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// Run by the fake-agent program as its child: a client built from standard input reports
// its unit healthy, then stops.
TEST(FakeAgentProgram, Child) {
  if (!std::getenv("FAKE_AGENT_CHILD")) GTEST_SKIP() << "runs only under the fake-agent program";
  NewV2Result made = NewV2FromReader(std::cin, "frame-symbolizer", {}, "hash");
  ASSERT_FALSE(made.error) << made.error.Message();
  ASSERT_FALSE(made.client->Start(trovex::Context::Background()));
  auto change = made.client->UnitChanges().Receive(10s);
  ASSERT_TRUE(change.has_value());
  ASSERT_FALSE(change->unit->UpdateState(UnitState::Healthy, "serving", std::nullopt));
  std::this_thread::sleep_for(1s);
  std::thread drain([&] { (void)made.client->Errors().Receive(2s); });
  made.client->Stop();
  drain.join();
}

TEST(FakeAgentProgram, RunsAChildWithItsUnits) {
  if (std::getenv("FAKE_AGENT_CHILD")) GTEST_SKIP();
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto program = self.parent_path() / "testpeer" / "fake-agent";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "fake-agent not built at " << program;
  const auto dir = std::filesystem::temp_directory_path() / ("fake-agent-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "units.json")
      << R"({"units":[{"id":"frame-symbolizer","type":"INPUT","state":"HEALTHY","configStateIdx":"3",)"
      << R"("config":{"source":{"queue":"leaf"}}}]})";
  const std::string command = "FAKE_AGENT_CHILD=1 " + program.string() + " " + (dir / "units.json").string() + " " +
                              self.string() + " --gtest_filter=FakeAgentProgram.Child 2>&1";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
  const int status = pclose(out);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("fake-agent: serving 1 units"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("state":"HEALTHY","message":"serving")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("configStateIdx":"3")"), std::string::npos) << text;
}

}  // namespace
}  // namespace agent
