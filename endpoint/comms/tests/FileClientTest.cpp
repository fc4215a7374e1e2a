#include "FileClient.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/StoreFiles.h"

namespace {

using Comms::DataStreamDocument;
using Comms::DocumentList;

std::shared_ptr<DataStreamDocument> FileDoc(uint64_t n, std::string json, bool event = true) {
  auto document = std::make_shared<DataStreamDocument>();
  document->id = IdOf(n);
  document->index = event ? "logs-e-default" : "metrics-m-default";
  document->document = std::move(json);
  document->rejected = false;
  document->is_event = event;
  return document;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> IdsOf(const DocumentList& list) {
  std::vector<std::string> ids;
  for (const auto& document : list) ids.push_back(document->id);
  return ids;
}

TEST(FileClientTest, LineIsTheJsonWithItsMetadataMember) {
  EXPECT_EQ(Comms::FileClient::LineOf(*FileDoc(1, R"({"a":1})")),
            "{\"a\":1,\"@metadata\": { \"index\": \"logs-e-default\"} }\n");
}

TEST(FileClientTest, BatchesWriteTheirLinesDropMalformedOnesAndRaiseTheMarkOnlyWithEvents) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<DataStreamDocument>> batch;
    std::vector<uint64_t> sent;
    size_t lines;
    size_t malformed;
    std::string mark;
  };
  const Case cases[] = {
      {"middle empty", {FileDoc(1, R"({"a":1})"), FileDoc(2, ""), FileDoc(3, R"({"c":3})")}, {1, 3}, 2, 1,
       IdOf(3)},
      {"array dropped", {FileDoc(4, "[1,2]"), FileDoc(5, R"({"e":5})")}, {5}, 1, 1, IdOf(5)},
      {"metrics last", {FileDoc(6, R"({"f":6})"), FileDoc(7, R"({"g":7})", false)}, {6, 7}, 2, 0,
       IdOf(6)},
      {"only metrics", {FileDoc(8, R"({"h":8})", false)}, {8}, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    LogCapture log;
    Comms::FileClient client(dir / "out.ndjson");
    DocumentList pending = c.batch;
    DocumentList sent;
    std::string mark;
    ASSERT_EQ(client.Send(pending, sent, mark), StatusCode::Success);
    EXPECT_TRUE(pending.empty());
    std::vector<std::string> expected;
    for (uint64_t n : c.sent) expected.push_back(IdOf(n));
    EXPECT_EQ(IdsOf(sent), expected);
    EXPECT_EQ(mark, c.mark);
    EXPECT_EQ(log.Count("Dropping malformed document"), c.malformed);
    const std::string text = Read(dir / "out.ndjson");
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.lines);
    std::string joined;
    for (const auto& document : sent) joined += Comms::FileClient::LineOf(*document);
    EXPECT_EQ(text, joined);
  }
}

TEST(FileClientTest, AppendsToAnExistingFileAndKeepsItPrivate) {
  ScratchDir dir;
  const std::string path = dir.Put("out.ndjson", "earlier\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  LogCapture log({LogWarning});
  Comms::FileClient client(path);
  DocumentList pending = {FileDoc(1, "{}")};
  DocumentList sent;
  std::string mark;
  ASSERT_EQ(client.Send(pending, sent, mark), StatusCode::Success);
  EXPECT_EQ(Read(path).rfind("earlier\n{", 0), 0u);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "an existing looser file is tightened";
  EXPECT_EQ(log.Count(path + " was readable by others (mode 0644), now owner only"), 1u);
  pending = {FileDoc(3, "{}")};
  ASSERT_EQ(client.Send(pending, sent, mark), StatusCode::Success);
  EXPECT_EQ(log.Count(path), 1u) << "a private file is not reported again";

  const std::string fresh = dir / "fresh.ndjson";
  const mode_t old = umask(0);
  Comms::FileClient other(fresh);
  pending = {FileDoc(2, "{}")};
  EXPECT_EQ(other.Send(pending, sent, mark), StatusCode::Success);
  umask(old);
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FileClientTest, MissingFolderOrALinkFailsAndLeavesTheBatchPending) {
  ScratchDir dir;
  const std::string target = dir.Put("target", "");
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  for (const std::string& path : {dir / "missing/out.ndjson", dir / "link"}) {
    SCOPED_TRACE(path);
    Comms::FileClient client(path);
    DocumentList pending = {FileDoc(1, "{}"), FileDoc(2, "{}")};
    DocumentList sent;
    std::string mark;
    EXPECT_NE(client.Send(pending, sent, mark), StatusCode::Success);
    EXPECT_EQ(pending.size(), 2u);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(mark.empty());
  }
  EXPECT_EQ(Read(target), "");
}

// The file size limit stands for a full disk: the second line does not fit.
TEST(FileClientTest, ShortWriteIsCutBackAndLeavesTheRestPending) {
  ScratchDir dir;
  const std::string path = dir / "out.ndjson";
  const auto first = FileDoc(1, R"({"a":"0123456789"})");
  const std::string firstLine = Comms::FileClient::LineOf(*first);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{firstLine.size() + 10, firstLine.size() + 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    Comms::FileClient client(path);
    DocumentList pending = {first, FileDoc(2, R"({"b":"0123456789"})"), FileDoc(3, "{}")};
    DocumentList sent;
    std::string mark;
    const bool ok = client.Send(pending, sent, mark) == StatusCode::Success && sent.size() == 1 &&
                    pending.size() == 2 && pending[0]->id == IdOf(2) && mark == IdOf(1);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(path), firstLine);
}

}  // namespace
