// File scoring behind the real fanotify capture. Each case runs in a forked child with its own
// mount namespace and a fresh ramfs, the only file system marked; the harness kills the child
// at its time-out, which closes the capture, so no exec on the host can stay blocked.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ScoringFixture.h"
#include "support/FanotifyHarness.h"

namespace {

#define CHECK_OR_RETURN(condition)                                                        \
  do {                                                                                    \
    if (!(condition)) return std::string("line ") + std::to_string(__LINE__) + ": " #condition; \
  } while (0)

bool WaitForCondition(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The sqlite3 tool's answer to one query on the database.
std::string SqliteAnswer(const std::string& database, const std::string& query) {
  const std::string command = "/usr/bin/sqlite3 -batch '" + database + "' \"" + query + "\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<no tool>";
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The capture reports no event of the agent's own process: writes to be seen come from a child.
bool WriteFromAnotherProcess(const std::string& path, const std::string& content, int times) {
  const pid_t writer = fork();
  if (writer == 0) {
    CloseInherited();
    for (int i = 0; i < times; ++i) {
      if (!WriteFile(path, content)) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  return writer > 0 && waitpid(writer, &status, 0) == writer && status == 0;
}

struct Capture {
  EventSources sources;
  std::shared_ptr<Fanotify> fanotify = std::make_shared<Fanotify>(
      [](int fd, const std::string& path, int pid, bool* allow) {
        return FileClassifier::OnSyncFileEvent(fd, path, pid, allow);
      },
      [](int fd, const std::string& path, int pid, bool closeWrite) {
        FileClassifier::OnAsyncFileEvent(fd, path, pid, closeWrite);
      });
  Capture() {
    sources.mountMonitor.epollWaitTries = 0;
    sources.fanotify = fanotify;
  }
  ~Capture() { fanotify->Stop(sources); }
};

class FileScoreKernel : public ScoringFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ScoringFixture::SetUp();
    LoadMarkerSignatures(true, false);
    Configure(Detect(true, true), Detect(false), Model("k"), nullptr);
    FileScore::EventSettings events = FileScore::GetEventSettings();
    events.maxFileSize = TrueProgram().size() + 64;
    FileScore::SetEventSettings(events);
  }

  size_t Classified(const LogCapture& log, const std::string& path) {
    return log.Count("Classifying File path: " + path);
  }
};

TEST_F(FileScoreKernel, ExecutablesAreScoredDeniedAndRescoredAfterChanges) {
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    LogCapture log;
    Capture capture;
    const std::string skip = StartAndMark(*capture.fanotify, capture.sources, dir);
    if (!skip.empty()) return skip;
    const std::string marked = dir + "/marked";
    const std::string clean = dir + "/clean";
    CHECK_OR_RETURN(WriteFile(marked, TrueProgram() + "NORVANE-TEST-MARKER"));
    CHECK_OR_RETURN(WriteFile(clean, TrueProgram()));

    CHECK_OR_RETURN(OpenInChild(marked).error == EPERM);
    CHECK_OR_RETURN(Alerts().size() == 1);
    CHECK_OR_RETURN(Alerts()[0].find("malware_signature") != std::string::npos);

    CHECK_OR_RETURN(OpenInChild(clean).error == 0);
    CHECK_OR_RETURN(Classified(log, clean) == 1);
    CHECK_OR_RETURN(SqliteAnswer(FileCache::DatabasePath(),
                                 "SELECT PRODUCTION_KNOWN_BENIGN FROM FILE WHERE PATH = '" + clean +
                                     "'") == "1");
    CHECK_OR_RETURN(OpenInChild(clean).error == 0);
    CHECK_OR_RETURN(Classified(log, clean) == 1);  // the clean mark answered

    // Another process's close-after-write takes the mark of the path away.
    ScoredFileVersion judged;
    FileScoreMarks marks;
    const int judgedFd = open(clean.c_str(), O_RDONLY);
    CHECK_OR_RETURN(judgedFd >= 0 && ScoredFileVersion::FromDescriptor(judgedFd, judged) == 0);
    close(judgedFd);
    CHECK_OR_RETURN(FileScoreCache::Global().IsClean(clean, judged, marks));
    CHECK_OR_RETURN(WriteFromAnotherProcess(clean, TrueProgram(), 1));
    CHECK_OR_RETURN(
        WaitForCondition([&] { return !FileScoreCache::Global().IsClean(clean, judged, marks); }));
    CHECK_OR_RETURN(OpenInChild(clean).error == 0);
    CHECK_OR_RETURN(Classified(log, clean) == 2);

    // A marked file renamed over the clean one is a new version: scored and denied.
    const std::string staged = dir + "/staged";
    CHECK_OR_RETURN(WriteFile(staged, TrueProgram() + "NORVANE-TEST-MARKER"));
    CHECK_OR_RETURN(rename(staged.c_str(), clean.c_str()) == 0);
    CHECK_OR_RETURN(OpenInChild(clean).error == EPERM);
    return "";
  }));
}

TEST_F(FileScoreKernel, ARewriteBehindTheStoppedCaptureWithItsTimesPutBackIsDenied) {
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    const std::string path = dir + "/program";
    CHECK_OR_RETURN(WriteFile(path, TrueProgram() + "NORVANE-TEST-CLEAN!"));
    struct stat before {};
    {
      Capture capture;
      const std::string skip = StartAndMark(*capture.fanotify, capture.sources, dir);
      if (!skip.empty()) return skip;
      CHECK_OR_RETURN(OpenInChild(path).error == 0);
      CHECK_OR_RETURN(stat(path.c_str(), &before) == 0);
    }
    // Same size, the marker in, the modification time put back, all while nothing watches.
    const int fd = open(path.c_str(), O_WRONLY);
    CHECK_OR_RETURN(fd >= 0);
    const std::string marker = "NORVANE-TEST-MARKER";
    CHECK_OR_RETURN(pwrite(fd, marker.data(), marker.size(),
                           static_cast<off_t>(TrueProgram().size())) ==
                    static_cast<ssize_t>(marker.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    CHECK_OR_RETURN(futimens(fd, times) == 0);
    close(fd);
    Capture capture;
    const std::string skip = StartAndMark(*capture.fanotify, capture.sources, dir);
    if (!skip.empty()) return skip;
    CHECK_OR_RETURN(OpenInChild(path).error == EPERM);
    return "";
  }));
}

TEST_F(FileScoreKernel, WhatIsNotScoredRunsAndDetectionAloneAlerts) {
  ExpectPassedOrSkip(RunInPrivateMounts([&](const std::string& dir) -> std::string {
    LogCapture log;
    Capture capture;
    const std::string skip = StartAndMark(*capture.fanotify, capture.sources, dir);
    if (!skip.empty()) return skip;
    const std::string empty = dir + "/empty";
    const std::string over = dir + "/over";
    CHECK_OR_RETURN(WriteFile(empty, ""));
    // One byte over the largest size scored, the marker within.
    std::string big = TrueProgram() + "NORVANE-TEST-MARKER";
    big.resize(FileScore::GetEventSettings().maxFileSize + 1, 'x');
    CHECK_OR_RETURN(WriteFile(over, big));
    CHECK_OR_RETURN(OpenInChild(empty).error != EPERM);
    CHECK_OR_RETURN(OpenInChild(over).error == 0);
    CHECK_OR_RETURN(Alerts().empty());

    Configure(Detect(true), Detect(false), Model("k"), nullptr);
    const std::string marked = dir + "/marked";
    CHECK_OR_RETURN(WriteFile(marked, TrueProgram() + "NORVANE-TEST-MARKER"));
    CHECK_OR_RETURN(OpenInChild(marked).error == 0);
    CHECK_OR_RETURN(Alerts().size() == 1);

    // Rapid rewrites of one path by other processes (the agent's own are not reported): past
    // ten, their close-after-write events are dropped. Each is awaited, as the kernel merges
    // events of one file that are still queued.
    const std::string busy = dir + "/busy";
    for (int write = 0; write < 14; ++write) {
      const uint64_t seen = capture.fanotify->AsyncCounters().progressed.load();
      CHECK_OR_RETURN(WriteFromAnotherProcess(busy, TrueProgram(), 1));
      CHECK_OR_RETURN(WaitForCondition(
          [&] { return capture.fanotify->AsyncCounters().progressed.load() > seen; }));
    }
    CHECK_OR_RETURN(WaitForCondition(
        [&] { return log.Count("Discarding file score event for: " + busy) >= 1; }));
    return "";
  }));
}

}  // namespace
