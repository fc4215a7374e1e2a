#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InstallPaths.h"
#include "ServiceComms.h"
#include "Top.h"
#include "support/FakePeer.h"

namespace {

// A fake service whose metrics document grows by 1000 ms times the number of requests so far
// for one executable: the k-th table shows 100 * (k + 1) percent at an interval of 1 s.
class FakeMetricsService {
 public:
  explicit FakeMetricsService(const std::string& root) {
    InstallLib::SetInstallRoot(root);
    path_ = ServiceComms::GetMetricsFilePath().string();
    ServiceComms::RegisterHandler(ServiceComms::WriteMetrics,
                                  [this](const std::string&, std::string&) { return Write(); });
    started_ = ServiceComms::Start();
  }
  ~FakeMetricsService() {
    ServiceComms::Shutdown();
    ServiceComms::RemoveAllHandlers();
    InstallLib::SetInstallRoot("");
  }
  StatusCode Started() const { return started_; }
  int Requests() const { return requests_; }

 private:
  StatusCode Write() {
    std::lock_guard<std::mutex> lock(mutex_);
    int k = ++requests_;
    total_ += 1000ull * static_cast<uint64_t>(k);
    std::ofstream file(path_, std::ios::trunc);
    file << R"({"Zivededi":{"metrics":{"system_impact":[{"process":{"executable":"/usr/sbin/sshd"},)"
         << R"("overall":{"week_ms":)" << total_ << R"(},"a_long_category_name_for_the_header":)"
         << R"({"week_ms":)" << total_ << R"(}}],"cpu":{"endpoint":{"latest":0.25}}}}})";
    return file.good() ? StatusCode(StatusCode::Success) : StatusCode(StatusCode::IoError);
  }

  std::string path_;
  StatusCode started_;
  std::atomic<int> requests_{0};
  std::mutex mutex_;  // requests are served on threads of their own
  uint64_t total_ = 0;
};

TEST(TopRun, LimitOneCollectsTwiceAndPrintsOneTable) {
  TempDir root;
  FakeMetricsService service(root.Path());
  ASSERT_EQ(service.Started(), 0);
  testing::internal::CaptureStdout();
  StatusCode status = Top::Run(1, 1, false, false, false);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(service.Requests(), 2);
  // Not a terminal: no clearing, no prompt, nothing cut.
  const long cpus = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  char serviceLine[96];
  std::snprintf(serviceLine, sizeof serviceLine, "Zivededi service (%ld CPU): %.2f%% out of %ld%%\n",
                cpus, 0.25 * static_cast<double>(cpus), 100 * cpus);
  EXPECT_EQ(printed, std::string("| PROCESS | OVERALL | OTHER |\n"
                                 "=============================\n"
                                 "| sshd    |   200.0 | 200.0 |\n"
                                 "\n") +
                         serviceLine + "\n");
}

TEST(TopRun, EndsWhenTheMetricsFileCannotBeRead) {
  TempDir root;
  InstallLib::SetInstallRoot(root.Path());
  testing::internal::CaptureStdout();
  // No service answers and no document was ever written.
  EXPECT_NE(Top::Run(0, 1, false, false, false), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "The Zivededi service is not running\n");

  // The command only reads: the folder is the service's to make.
  EXPECT_NE(::access(InstallLib::CacheDirectoryPath().c_str(), F_OK), 0);
  InstallLib::GetCacheDirectory();
  // A service that answers with a document without metrics: top ends on the document.
  std::atomic<int32_t> commandStatus{StatusCode::Success};
  const std::string path = ServiceComms::GetMetricsFilePath().string();
  ServiceComms::RegisterHandler(ServiceComms::WriteMetrics,
                                [&](const std::string&, std::string&) {
                                  if (commandStatus.load() != StatusCode::Success)
                                    return StatusCode(commandStatus.load());
                                  std::ofstream(path) << R"({"Zivededi":{}})";
                                  return StatusCode(StatusCode::Success);
                                });
  ASSERT_EQ(ServiceComms::Start(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Top::Run(0, 1, false, false, false), StatusCode::NotFound);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // A failing write leaves an older, valid file behind, which top must not show.
  std::ofstream(path, std::ios::trunc)
      << R"({"Zivededi":{"metrics":{"system_impact":[],"cpu":{"endpoint":{"latest":0.25}}}}})";
  commandStatus = StatusCode::IoError;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Top::Run(1, 1, false, false, false), StatusCode::IoError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ServiceComms::Shutdown();
  ServiceComms::RemoveAllHandlers();
  InstallLib::SetInstallRoot("");
}

// The terminal side: run inside tmux by the test below.
TEST(TopTerminal, DISABLED_Child) {
  const char* root = std::getenv("NORVANE_TOP_ROOT");
  ASSERT_NE(root, nullptr);
  FakeMetricsService service(root);
  ASSERT_EQ(service.Started(), 0);
  StatusCode status = Top::Run(3, 1, false, true, false);
  std::printf("top finished with %d\n", static_cast<int>(status));
  std::fflush(stdout);
}

std::string Output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  ::pclose(pipe);
  return output;
}

TEST(TopTerminal, RefreshesTheScreen) {
  if (::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) {
    GTEST_SKIP() << "no pseudo-terminal for tmux (is devpts mounted on /dev/pts?): "
                 << std::strerror(errno);
  }
  ::close(terminal);
  TempDir root;
  char self[4096];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  const std::string server = "nvtop" + std::to_string(::getpid());
  const std::string tmux = "tmux -L " + server + " ";
  ASSERT_EQ(::system((tmux + "new-session -d -s top -x 50 -y 20 \"env NORVANE_TOP_ROOT=" +
                      root.Path() + " " + self +
                      " --gtest_filter=TopTerminal.DISABLED_Child --gtest_also_run_disabled_tests"
                      "; sleep 30\"")
                         .c_str()),
            0);

  // Every screen seen while top runs, in order, without repeats.
  std::vector<std::string> screens;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string screen = Output(tmux + "capture-pane -p -t top");
    if (screens.empty() || screens.back() != screen) screens.push_back(screen);
    if (screen.find("top finished with") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::system((tmux + "kill-server").c_str());

  std::vector<size_t> tables;
  for (size_t i = 0; i < screens.size(); ++i) {
    const std::string& screen = screens[i];
    if (screen.find("| PROCESS") == std::string::npos) continue;
    if (screen.find("top finished with") != std::string::npos) continue;
    SCOPED_TRACE(screen);
    // A cleared screen holds one table, with lines cut to 49 columns.
    EXPECT_EQ(screen.find("| PROCESS"), 0u);
    EXPECT_EQ(screen.find("| PROCESS", 1), std::string::npos);
    EXPECT_NE(screen.find("| PROCESS | OVERALL | a_long_category_name_for_>>\n"),
              std::string::npos);
    EXPECT_NE(screen.find("Collecting data.  Press Ctrl-C to cancel"), std::string::npos);
    tables.push_back(i);
  }
  std::vector<std::string> shown;
  for (size_t i : tables) {
    for (const char* value : {"200.0", "300.0", "400.0"}) {
      if (screens[i].find(std::string("|   ") + value) != std::string::npos &&
          (shown.empty() || shown.back() != value))
        shown.push_back(value);
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"200.0", "300.0", "400.0"}));
  ASSERT_FALSE(screens.empty());
  EXPECT_NE(screens.back().find("top finished with 0"), std::string::npos) << screens.back();
}

}  // namespace
