// `make cli` enters the mount namespace of the process that build/run.pid names: only while that
// is the running `make run`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/ScratchDir.h"

namespace {

struct MakeCliOutcome {
  int status = -1;
  std::string output;
};

MakeCliOutcome RunMakeCli(const std::string& pidFile) {
  const std::string command = "make -s --no-print-directory -C '" NORVANE_SOURCE_DIR
                              "' cli ARGS=status RUN_PID='" + pidFile + "' 2>&1";
  MakeCliOutcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::array<char, 512> chunk{};
  size_t read = 0;
  while ((read = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    outcome.output.append(chunk.data(), read);
  const int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(MakeCliTest, APidFileOfNoRunningRunIsRefusedWithoutEnteringAnything) {
  if (system("command -v make >/dev/null 2>&1") != 0) GTEST_SKIP() << "make is not installed";
  ScratchDir scratch;
  // A live process that is not the run: the pid a later program may have taken.
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  const struct {
    const char* name;
    std::string content;
    bool written;
  } cases[] = {
      {"no pid file", "", false},
      {"an empty pid file", "", true},
      {"the pid of another program", std::to_string(other) + "\n", true},
      {"a pid nobody has", "999999999\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch / "run.pid";
    unlink(path.c_str());
    if (c.written) std::ofstream(path) << c.content;
    const MakeCliOutcome outcome = RunMakeCli(path);
    EXPECT_NE(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("No make run is going"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("nsenter"), std::string::npos) << outcome.output;
  }
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
