#include "LoggingWriter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Condition.h"
#include "Log.h"
#include "LoggingConfig.h"
#include "Thread.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/TextLines.h"

namespace {

LogRecordPtr Record(const std::string& message) {
  auto record = std::make_shared<LogRecord>();
  record->level = LogInfo;
  record->file = "WriterTest.cpp";
  record->line = 1;
  record->message = message;
  return record;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

uint64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A sparse file of the given size, modified at the given second.
void MakeFile(const std::string& path, uint64_t size, time_t modified, long nanoseconds = 0) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
  const timespec times[2] = {{modified, nanoseconds}, {modified, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string LogName(int sequence) {
  char name[32];
  snprintf(name, sizeof name, "endpoint-%06d.log", sequence);
  return name;
}

class LoggingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    umask(022);
    logDir = dir / "log";
  }
  void TearDown() override {
    writer.CloseFile();
    Logging::SetLogDirectory("");
    LoggingFileHandler::Queue().Reset();
  }

  void Write(const std::vector<std::string>& messages) {
    std::vector<LogRecordPtr> batch;
    for (const auto& message : messages) batch.push_back(Record(message));
    writer.WriteRecords(batch);
  }

  ScratchDir dir;
  std::string logDir;
  LoggingWriter& writer = LoggingWriter::Instance();
};

TEST_F(LoggingWriterTest, StartsTheFirstFileOwnerOnlyWithTheFirstRecord) {
  ASSERT_EQ(writer.StartUp(logDir), StatusCode::Success);
  EXPECT_TRUE(writer.IsActive());
  EXPECT_EQ(ModeOf(logDir), 0700u);
  const std::string first = logDir + "/" + LogName(0);
  EXPECT_EQ(writer.CurrentFile(), first);
  EXPECT_FALSE(Exists(first));

  Write({"one", "two"});
  EXPECT_EQ(ModeOf(first), 0600u);
  const auto lines = ReadLines(first);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"message\":\"one\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"message\":\"two\""), std::string::npos);
}

TEST_F(LoggingWriterTest, ContinuesTheNewestFileAndRotatesToTheNextNumber) {
  ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
  const std::string seventh = logDir + "/" + LogName(7);
  MakeFile(logDir + "/" + LogName(9), 10, 1000);
  MakeFile(seventh, LoggingWriter::kMaxFileSize - 1, 3000);
  MakeFile(logDir + "/" + LogName(3), 10, 2000);
  ASSERT_EQ(writer.StartUp(logDir), StatusCode::Success);
  EXPECT_EQ(writer.SequenceNumber(), 7u);

  Write({"ends the file", "starts the next"});
  const std::string tail = ReadWhole(seventh).substr(LoggingWriter::kMaxFileSize - 1);
  EXPECT_NE(tail.find("ends the file"), std::string::npos);
  const auto next = ReadLines(logDir + "/" + LogName(8));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0].find("starts the next"), std::string::npos);
  EXPECT_EQ(writer.SequenceNumber(), 8u);
}

TEST_F(LoggingWriterTest, FilesOfOneSecondContinueInTheOneWrittenLast) {
  ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
  MakeFile(logDir + "/" + LogName(5), 10, 5000, 900000000);
  MakeFile(logDir + "/" + LogName(6), 10, 5000, 100000000);
  MakeFile(logDir + "/" + LogName(4), 10, 5000, 100000000);
  ASSERT_EQ(writer.StartUp(logDir), StatusCode::Success);
  EXPECT_EQ(writer.SequenceNumber(), 5u);

  std::vector<std::string> files;
  ASSERT_EQ(writer.ListFiles(files), StatusCode::Success);
  EXPECT_EQ(files, (std::vector<std::string>{logDir + "/" + LogName(4), logDir + "/" + LogName(6),
                                             logDir + "/" + LogName(5)}));
  EXPECT_EQ(writer.ListFiles(files), StatusCode::InvalidParameter);
}

TEST_F(LoggingWriterTest, ALineThatCrossesTheMaximumIsWrittenWholeBeforeTheRotation) {
  ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
  const std::string last = logDir + "/" + LogName(999999);
  MakeFile(last, LoggingWriter::kMaxFileSize - 5, 1000);
  ASSERT_EQ(writer.StartUp(logDir), StatusCode::Success);
  const std::string message(300, 'x');
  Write({message, "next"});

  const std::string tail = ReadWhole(last).substr(LoggingWriter::kMaxFileSize - 5);
  EXPECT_EQ(tail.front(), '{');
  EXPECT_EQ(tail.back(), '\n');
  EXPECT_NE(tail.find(message), std::string::npos);
  EXPECT_EQ(writer.SequenceNumber(), 0u);
  EXPECT_EQ(ReadLines(logDir + "/" + LogName(0)).size(), 1u);
}

TEST_F(LoggingWriterTest, RotationKeepsTheFourNewestClosedFilesWhateverTheirNumbers) {
  ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
  // Numbers out of step with the times: only the times decide which go.
  MakeFile(logDir + "/" + LogName(2), 10, 1000);
  MakeFile(logDir + "/" + LogName(1), 10, 2000);
  MakeFile(logDir + "/ENDPOINT-000003.LOG", 10, 3000);
  MakeFile(logDir + "/" + LogName(5), 10, 3500);
  MakeFile(logDir + "/" + LogName(9), 10, 4000);
  MakeFile(logDir + "/endpoint-12345x.log", 10, 500);
  MakeFile(logDir + "/" + LogName(10), LoggingWriter::kMaxFileSize - 1, 5000);
  ASSERT_EQ(writer.StartUp(logDir), StatusCode::Success);
  EXPECT_EQ(writer.SequenceNumber(), 10u);
  Write({"rotates"});

  EXPECT_FALSE(Exists(logDir + "/" + LogName(2)));
  EXPECT_FALSE(Exists(logDir + "/" + LogName(1)));
  for (const char* kept : {"ENDPOINT-000003.LOG", "endpoint-000005.log", "endpoint-000009.log",
                           "endpoint-000010.log", "endpoint-12345x.log"}) {
    EXPECT_TRUE(Exists(logDir + "/" + kept)) << kept;
  }
  std::vector<std::string> files;
  ASSERT_EQ(writer.ListFiles(files), StatusCode::Success);
  EXPECT_EQ(files.size(), 4u);
}

TEST_F(LoggingWriterTest, ALogPathThatIsAFileKeepsTheWriterInactive) {
  const std::string path = dir.Put("log", "not a directory");
  EXPECT_EQ(writer.StartUp(path), StatusCode::NotADirectory);
  EXPECT_FALSE(writer.IsActive());
  EXPECT_EQ(writer.CurrentFile(), "");
  Write({"dropped"});
  EXPECT_EQ(ReadWhole(path), "not a directory");
  EXPECT_EQ(writer.StartUp(""), StatusCode::InvalidParameter);
}

TEST_F(LoggingWriterTest, ACurrentFileThatIsNoRegularFileDropsTheRecord) {
  ASSERT_EQ(writer.StartUp(logDir), StatusCode::Success);
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (logDir + "/" + LogName(0)).c_str()), 0);
  Write({"dropped"});
  EXPECT_FALSE(Exists(dir / "elsewhere"));
}

// The file size limit makes the system take only part of a line.
TEST_F(LoggingWriterTest, AShortWriteNeverGluesTwoRecords) {
  ASSERT_EQ(writer.StartUp(logDir), StatusCode::Success);
  const std::string file = logDir + "/" + LogName(0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    Write({"first"});
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = SizeOf(file) + 40;
    setrlimit(RLIMIT_FSIZE, &limit);
    Write({std::string(200, 'y')});
    limit.rlim_cur = unlimited;
    setrlimit(RLIMIT_FSIZE, &limit);
    Write({"third"});
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
  }
  EXPECT_NE(lines[1].find("third"), std::string::npos);
  EXPECT_EQ(ReadWhole(file).back(), '\n');
}

TEST_F(LoggingWriterTest, TwoWritersOfOneFileLeaveWholeLines) {
  ASSERT_EQ(writer.StartUp(logDir), StatusCode::Success);
  Write({"first"});
  writer.CloseFile();
  const std::string file = logDir + "/" + LogName(0);
  constexpr int kEach = 300;
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    children[w] = fork();
    ASSERT_GE(children[w], 0);
    if (children[w] == 0) {
      if (writer.StartUp(logDir) != StatusCode::Success) _exit(1);
      for (int i = 0; i < kEach; ++i)
        Write({std::string(1 + (i * 37 + w * 11) % 300, w == 0 ? 'a' : 'b')});
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 1u + 2 * kEach);
  for (const auto& line : lines) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.front(), '{') << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
}

TEST_F(LoggingWriterTest, StoppingWritesAFullQueueWithoutPacing) {
  auto& queue = LoggingFileHandler::Queue();
  for (uint64_t i = 0; i < LoggingFileHandler::kQueueMaximum; ++i) {
    ASSERT_TRUE(queue.Push(Record("queued " + std::to_string(i))));
  }
  Logging::SetLogDirectory(logDir);
  WaitEvent wake;
  Thread thread("FileLogThread");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(thread.Start(&LoggingWriter::Run, &wake), StatusCode::Success);
  wake.SignalStop();
  queue.Shutdown(false);
  ASSERT_EQ(thread.Join(), StatusCode::Success);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  const auto lines = ReadLines(logDir + "/" + LogName(0));
  ASSERT_EQ(lines.size(), LoggingFileHandler::kQueueMaximum);
  EXPECT_NE(lines.back().find("queued 4999"), std::string::npos);
  // Paced, five batches would take four pauses of a second.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  EXPECT_EQ(LoggingFileHandler::GetWriterThreadId(), 0);
}

class DirectorySizeTest : public LoggingWriterTest {
 protected:
  void SetUp() override {
    LoggingWriterTest::SetUp();
    ASSERT_EQ(mkdir(logDir.c_str(), 0700), 0);
    Logging::SetLogDirectory(logDir);
  }
};

TEST_F(DirectorySizeTest, TheLimitItselfIsOverAndIsCleanedAtOnce) {
  struct Case {
    uint64_t size;
    bool removed;
  };
  for (const Case& c : {Case{Logging::kDirectoryLimit - 1, false},
                        Case{Logging::kDirectoryLimit, true}}) {
    SCOPED_TRACE(c.size);
    MakeFile(logDir + "/old.log", c.size - 1, 1000);
    MakeFile(logDir + "/" + LogName(1), 1, 1000);
    LogCapture capture({LogWarning, LogDebug});
    EXPECT_EQ(Logging::CheckDirectorySize(), 0);
    EXPECT_EQ(Exists(logDir + "/old.log"), !c.removed);
    EXPECT_EQ(capture.Count("attempting cleanup"), c.removed ? 1u : 0u);
    const std::string after = c.removed ? "0" : std::to_string(c.size);
    EXPECT_EQ(capture.Count("Logging directory cleaned up, current size: " + after), 1u);
  }
}

TEST_F(DirectorySizeTest, CleanUpSparesTheFileTheWriterHasOpen) {
  ASSERT_EQ(writer.StartUp(logDir), StatusCode::Success);
  Write({"before"});
  const std::string open = logDir + "/" + LogName(0);
  MakeFile(logDir + "/" + LogName(9), Logging::kDirectoryLimit, 1000);
  EXPECT_EQ(Logging::CheckDirectorySize(), 0);
  EXPECT_FALSE(Exists(logDir + "/" + LogName(9)));
  Write({"after"});
  EXPECT_EQ(ReadLines(open).size(), 2u);

  // The open file alone over the limit cannot be cleaned.
  ASSERT_EQ(truncate(open.c_str(), Logging::kDirectoryLimit), 0);
  LogCapture capture({LogWarning});
  EXPECT_EQ(Logging::CheckDirectorySize(), 1);
  EXPECT_EQ(capture.Count("Too many logs are still on disk (209715200 >= 209715200)"), 1u);
  EXPECT_TRUE(Exists(open));
}

TEST_F(DirectorySizeTest, AMissingDirectoryMeasuresNothing) {
  Logging::SetLogDirectory(dir / "missing");
  EXPECT_EQ(Logging::CheckDirectorySize(), 0);
}

}  // namespace
