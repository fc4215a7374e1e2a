#include "DocumentLogging.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/DocumentLogFixture.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/StoreFiles.h"

namespace {

using DocumentLogging::Document;
using DocumentLogging::Logger;

std::string HexSha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  char two[3];
  for (unsigned char byte : digest) {
    snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

class DocumentLoggingTest : public testing::Test {
 protected:
  std::string Documents() const { return state_ / "documents"; }
  std::unique_ptr<Logger> Make(const std::string& hostId = kTestHostId) {
    return std::make_unique<Logger>(TestEnvironment(state_.Path(), settings_, hostId));
  }
  static std::shared_ptr<Document> Doc(const std::string& id, std::string body) {
    auto document = std::make_shared<Document>();
    document->id = id;
    document->body = std::move(body);
    return document;
  }

  ScratchDir state_;
  TestSettings settings_;
};

TEST_F(DocumentLoggingTest, TheKeyFollowsTheHostIdentifierAlone) {
  KeyInfo key, again, other, otherByte;
  ASSERT_EQ(LogStorage::GenerateKey(kTestHostId, DocumentLogging::kIvDigestByte, key),
            StatusCode::Success);
  ASSERT_EQ(LogStorage::GenerateKey(kTestHostId, DocumentLogging::kIvDigestByte, again),
            StatusCode::Success);
  ASSERT_EQ(LogStorage::GenerateKey("another-host", DocumentLogging::kIvDigestByte, other),
            StatusCode::Success);
  ASSERT_EQ(LogStorage::GenerateKey(kTestHostId, DocumentLogging::kIvDigestByte + 1, otherByte),
            StatusCode::Success);
  const std::string id = kTestHostId;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key.key), 32), HexSha256(id).substr(0, 32));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key.iv), 16),
            HexSha256(id + static_cast<char>(DocumentLogging::kIvDigestByte)).substr(0, 16));
  EXPECT_EQ(memcmp(key.key, again.key, 32), 0);
  EXPECT_EQ(memcmp(key.iv, again.iv, 16), 0);
  EXPECT_NE(memcmp(key.key, other.key, 32), 0);
  EXPECT_EQ(memcmp(key.key, otherByte.key, 32), 0);
  EXPECT_NE(memcmp(key.iv, otherByte.iv, 16), 0);
  EXPECT_EQ(LogStorage::GenerateKey("", DocumentLogging::kIvDigestByte, key),
            StatusCode::InvalidParameter);
}

TEST_F(DocumentLoggingTest, StartFailsWithoutAHostIdentifierAndStopsCleanly) {
  Logger logger(TestEnvironment(state_.Path(), settings_));
  logger.environment.hostId = [](std::string&) { return StatusCode(StatusCode::NotFound); };
  LogCapture log;
  EXPECT_EQ(logger.Start(), StatusCode::NotFound);
  EXPECT_EQ(log.Count("Failed to generate document log key"), 1u);
  EXPECT_FALSE(logger.writer.IsRunning());
  EXPECT_EQ(logger.Enqueue(Doc(IdOf(1), "x")), StatusCode::QueueFull);
  EXPECT_EQ(logger.refused.Total(), 1u);
  EXPECT_EQ(log.Count("Document log queue: 1 dropped in total"), 1u);
}

// Every case goes through the writer thread; the table lists what reaches the disk.
TEST_F(DocumentLoggingTest, WriterAppendsInQueueOrderAndDropsOnlyWhatItMust) {
  auto logger = Make();
  ASSERT_EQ(logger->Start(), StatusCode::Success);
  struct Case {
    std::string id;
    std::string body;
    bool stored;
  };
  const std::vector<Case> cases = {
      {IdOf(1), "first", true},
      {IdOf(2), "", false},                                     // empty body
      {IdOf(3).substr(0, 23), "short id", false},               // wrong id length
      {IdOf(4), std::string(StoreFormat::kMaxPayload + 1, 'o'), false},  // oversize
      {IdOf(5), "after the refusals", true},
      {IdOf(6), std::string(300000, 'b'), true},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    ASSERT_EQ(logger->Enqueue(Doc(c.id, c.body)), StatusCode::Success);
    if (c.stored) expected.push_back(c.id);
  }
  EXPECT_TRUE(WaitUntil([&] { return IdsOnDisk(Documents()) == expected; }));
  EXPECT_EQ(IdsOnDisk(Documents()), expected);
}

TEST_F(DocumentLoggingTest, AFailedStoreCreationCostsOneDocumentAndTheNextTriesAgain) {
  auto logger = Make();
  ASSERT_EQ(logger->Start(), StatusCode::Success);
  // A file where the directory should be: no store can be made below it.
  const std::string blocker = state_.Put("documents", "not a directory");
  ASSERT_EQ(logger->Enqueue(Doc(IdOf(1), "lost")), StatusCode::Success);
  ASSERT_TRUE(WaitUntil([&] { return logger->queue.Size() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(unlink(blocker.c_str()), 0);
  ASSERT_EQ(logger->Enqueue(Doc(IdOf(2), "kept")), StatusCode::Success);
  EXPECT_TRUE(WaitUntil([&] { return IdsOnDisk(Documents()) == std::vector<std::string>{IdOf(2)}; }));
}

// An accepted document reaches the file, synced, within about a second, and a burst is synced
// as a batch: without the writer's help a copy of the directory reads every one of them.
TEST_F(DocumentLoggingTest, AcceptedDocumentsAreOnDiskWithinASecond) {
  settings_.maxWaitMs = 600000;  // no maintenance pass helps
  auto logger = Make();
  ASSERT_EQ(logger->Start(), StatusCode::Success);
  ASSERT_EQ(logger->Enqueue(Doc(IdOf(1), "alone")), StatusCode::Success);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return IdsOnDisk(Documents()).size() == 1; }, 3000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  std::vector<std::string> expected = {IdOf(1)};
  for (uint64_t n = 2; n <= 3000; ++n) {
    ASSERT_EQ(logger->Enqueue(Doc(IdOf(n), PayloadOf(n, 200))), StatusCode::Success);
    expected.push_back(IdOf(n));
  }
  EXPECT_TRUE(WaitUntil([&] { return IdsOnDisk(Documents()) == expected; }, 3000));
}

// A stop writes what intake already accepted, and a start after it takes documents again.
TEST_F(DocumentLoggingTest, StopWritesTheQueueAndAStartTakesDocumentsAgain) {
  settings_.maxWaitMs = 600000;
  auto logger = Make();
  ASSERT_EQ(logger->Start(), StatusCode::Success);
  std::vector<std::string> expected;
  for (uint64_t n = 1; n <= 20000; ++n) {
    ASSERT_EQ(logger->Enqueue(Doc(IdOf(n), PayloadOf(n, 100))), StatusCode::Success);
    expected.push_back(IdOf(n));
  }
  const auto start = std::chrono::steady_clock::now();
  logger->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(logger->Enqueue(Doc(IdOf(20001), "refused")), StatusCode::QueueFull);
  EXPECT_EQ(IdsOnDisk(Documents()), expected);
  EXPECT_EQ(logger->refused.Total(), 1u);

  ASSERT_EQ(logger->Start(), StatusCode::Success);
  ASSERT_EQ(logger->Enqueue(Doc(IdOf(20002), "again")), StatusCode::Success);
  expected.push_back(IdOf(20002));
  EXPECT_TRUE(WaitUntil([&] { return IdsOnDisk(Documents()) == expected; }));
  logger->Stop();
  EXPECT_EQ(logger->storage.ClosedStores().size(), 0u);
}

TEST_F(DocumentLoggingTest, StartRemovesOldLogsOfTheStateDirectoryOnly) {
  const std::string old = state_.Put("documents-2020-01-01T000000.log", "old");
  const std::string named = state_.Put("my-documents-1.log", "stays");
  ASSERT_EQ(mkdir(Documents().c_str(), 0700), 0);
  auto logger = Make();
  LogCapture log;
  ASSERT_EQ(logger->Start(), StatusCode::Success);
  EXPECT_NE(access(old.c_str(), F_OK), 0);
  EXPECT_EQ(access(named.c_str(), F_OK), 0);
  EXPECT_EQ(log.Count("Cleaning up old document log"), 1u);
}

// Stores written under one host identifier are removed by a start under another.
TEST_F(DocumentLoggingTest, AnotherHostIdentifierCannotReadTheStores) {
  {
    auto logger = Make();
    ASSERT_EQ(logger->Start(), StatusCode::Success);
    ASSERT_EQ(logger->Enqueue(Doc(IdOf(1), "secret")), StatusCode::Success);
    ASSERT_TRUE(WaitUntil([&] { return IdsOnDisk(Documents()).size() == 1; }));
  }
  EXPECT_EQ(IdsOnDisk(Documents()).size(), 1u);
  auto other = Make("another-host");
  ASSERT_EQ(other->Start(), StatusCode::Success);
  EXPECT_EQ(other->storage.ClosedStores().size(), 0u);
  other->Stop();
  EXPECT_EQ(IdsOnDisk(Documents()).size(), 0u);
}

}  // namespace
