#include "DocumentReplay.h"

#include <gtest/gtest.h>
#include <msgpack.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DocumentLogging.h"
#include "LastId.h"
#include "support/DocumentLogFixture.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/StoreFiles.h"

namespace {

using DocumentLogging::Logger;
using DocumentLogging::ReplayChannel;

class DocumentReplayTest : public testing::Test {
 protected:
  void SetUp() override {
    KeyInfo key;
    LogStorage::GenerateKey(kTestHostId, DocumentLogging::kIvDigestByte, key);
    ASSERT_EQ(logger_.storage.LoadExisting(state_ / "documents", key), StatusCode::Success);
    channel_.SetReplayWait(10);
  }
  void Store(uint64_t n, const Comms::DataStreamDocument& document) {
    std::string body;
    ASSERT_EQ(document.Pack(body), StatusCode::Success);
    StoreBytes(n, body);
  }
  void StoreBytes(uint64_t n, const std::string& body) {
    ASSERT_EQ(logger_.storage.Append(IdOf(n), body.data(), body.size()), StatusCode::Success);
  }
  void StoreEvents(uint64_t first, uint64_t last) {
    for (uint64_t n = first; n <= last; ++n) Store(n, EventOf(IdOf(n)));
  }
  std::vector<std::string> Take() {
    std::vector<std::shared_ptr<Comms::DataStreamDocument>> documents;
    channel_.queue.TryPopMany(documents, 1000000);
    std::vector<std::string> ids;
    for (const auto& document : documents) ids.push_back(document->id);
    return ids;
  }
  // Waits until the queue holds count documents, then a little longer to see it stays there.
  bool Settles(uint64_t count) {
    if (!WaitUntil([&] { return channel_.Size() >= count; })) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return channel_.Size() == count;
  }
  static std::vector<std::string> Range(uint64_t first, uint64_t last) {
    std::vector<std::string> ids;
    for (uint64_t n = first; n <= last; ++n) ids.push_back(IdOf(n));
    return ids;
  }

  ScratchDir state_;
  TestSettings settings_;
  Logger logger_{TestEnvironment(state_.Path(), settings_)};
  ReplayChannel channel_;
};

TEST_F(DocumentReplayTest, ResumesAfterTheLastSentIdWhenAStoreHoldsIt) {
  struct Case {
    const char* name;
    std::string file;  // content of last-document-id.json; empty: no file
    uint64_t firstPushed;
    std::string mark;
  };
  const std::vector<Case> cases = {
      {"no file", "", 1, ""},
      {"id of record 5", "{\"last-document-id\":\"" + IdOf(5) + "\"}", 6, IdOf(5)},
      {"id no store holds", "{\"last-document-id\":\"" + IdOf(55) + "\"}", 1, IdOf(55)},
      {"mis-sized id", "{\"last-document-id\":\"short\"}", 1, "short"},
      {"not JSON", "last-document-id", 1, ""},
      {"too big", std::string(LastId::kMaxFileSize + 1, ' '), 1, ""},
  };
  StoreEvents(1, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((state_ / LastId::kFileName).c_str());
    if (!c.file.empty()) state_.Put(LastId::kFileName, c.file);
    logger_.SetPruneUpToId("");
    ReplayChannel channel;
    channel.SetReplayWait(10);
    {
      TestReplay replay(channel, logger_);
      channel.NoteLogged(IdOf(10), false);
      ASSERT_TRUE(WaitUntil([&] { return channel.Size() >= 11 - c.firstPushed; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::shared_ptr<Comms::DataStreamDocument>> documents;
    channel.queue.TryPopMany(documents, 100);
    std::vector<std::string> ids;
    for (const auto& document : documents) ids.push_back(document->id);
    EXPECT_EQ(ids, Range(c.firstPushed, 10));
    EXPECT_EQ(logger_.PruneUpToId(), c.mark);
  }
}

TEST_F(DocumentReplayTest, OnlyEventsThatWereNotRejectedAreReplayed) {
  Store(1, EventOf(IdOf(1)));
  auto rejected = EventOf(IdOf(2));
  rejected.rejected = true;
  Store(2, rejected);
  auto metrics = EventOf(IdOf(3));
  metrics.is_event = false;
  Store(3, metrics);
  StoreBytes(4, std::string("\x03", 1));  // form number 3
  StoreBytes(5, FormOne("logs-old-default", IdOf(5), true));
  {
    std::string full;
    EventOf(IdOf(6)).Pack(full);
    // Form 2 up to object 7: the four one-byte Kafka objects of an empty topic cut off.
    StoreBytes(6, full.substr(0, full.size() - 4));
  }
  LogCapture log;
  TestReplay replay(channel_, logger_);
  channel_.NoteLogged(IdOf(6), false);
  ASSERT_TRUE(Settles(3));
  std::vector<std::shared_ptr<Comms::DataStreamDocument>> documents;
  channel_.queue.TryPopMany(documents, 10);
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(documents[0]->id, IdOf(1));
  EXPECT_EQ(documents[1]->id, IdOf(5));
  EXPECT_TRUE(documents[1]->is_alert);
  EXPECT_EQ(documents[1]->kafka_topic, "");
  EXPECT_EQ(documents[2]->id, IdOf(6));
  EXPECT_EQ(documents[2]->kafka_topic, Comms::kDefaultKafkaTopic);
  EXPECT_EQ(documents[2]->kafka_key, Comms::kDefaultKafkaKey);
  EXPECT_EQ(documents[2]->kafka_partition, 0);
  EXPECT_TRUE(documents[2]->kafka_partition_unassigned);
}

// With nobody sending, a pass stops at three quarters of the queue; as the send loop takes
// documents, the replay goes on from there, in order and without repeats.
TEST_F(DocumentReplayTest, PacesItselfByTheFillOfTheQueue) {
  StoreEvents(1, 3000);
  TestReplay replay(channel_, logger_);
  channel_.NoteLogged(IdOf(3000), false);
  ASSERT_TRUE(Settles(2400));
  std::vector<std::string> received;
  // Taken as fast as it comes, however small each push is on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received.size() < 3000 && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::shared_ptr<Comms::DataStreamDocument>> documents;
    channel_.queue.TryPopMany(documents, 1000);
    for (const auto& document : documents) received.push_back(document->id);
    channel_.wake.Signal();
    WaitUntil([&] { return channel_.Size() > 0 || received.size() == 3000; }, 2000);
  }
  EXPECT_EQ(received, Range(1, 3000));
}

// Lowering the queue's maximum takes effect at the next pass.
TEST_F(DocumentReplayTest, TheThresholdIsReadAgainEveryPass) {
  StoreEvents(1, 10);
  TestReplay replay(channel_, logger_);
  channel_.NoteLogged(IdOf(10), false);
  ASSERT_TRUE(Settles(10));
  EXPECT_EQ(Take(), Range(1, 10));
  channel_.queue.SetMaxSize(8);
  StoreEvents(11, 30);
  channel_.NoteLogged(IdOf(30), false);
  ASSERT_TRUE(Settles(6));
  EXPECT_EQ(Take(), Range(11, 16));
}

// A pass ends at the newest logged document; later ones wait for the next target. A pass
// reads only what is new since the previous one.
TEST_F(DocumentReplayTest, StopsAtTheTargetAndReadsOnlyNewRecordsAfterwards) {
  StoreEvents(1, 1000);
  LogCapture log;
  TestReplay replay(channel_, logger_);
  channel_.NoteLogged(IdOf(500), false);
  ASSERT_TRUE(Settles(500));
  EXPECT_EQ(Take(), Range(1, 500));
  const size_t passes = log.Count("Total documents searched");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.Count("Total documents searched"), passes);  // the same target starts no pass

  channel_.NoteLogged(IdOf(1000), false);
  ASSERT_TRUE(Settles(500));
  EXPECT_EQ(Take(), Range(501, 1000));
  StoreEvents(1001, 1005);
  log.Clear();
  channel_.NoteLogged(IdOf(1005), true);
  ASSERT_TRUE(Settles(5));
  EXPECT_EQ(Take(), Range(1001, 1005));
  const std::vector<std::string> lines = log.Lines();
  size_t searched = 0;
  for (const std::string& line : lines) {
    const size_t at = line.find("Total documents searched ");
    if (at != std::string::npos) searched = std::strtoul(line.c_str() + at + 25, nullptr, 10);
  }
  EXPECT_LE(searched, 6u);
  EXPECT_GE(searched, 5u);
}

TEST_F(DocumentReplayTest, AnInvalidTargetStartsNoPassIsSaidOnceAndAStopEndsTheThread) {
  StoreEvents(1, 3);
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  {
    TestReplay replay(channel_, logger_);
    channel_.NoteLogged("not-an-id", false);
    ASSERT_TRUE(WaitUntil([&] { return log.Count("Flush target id is invalid [ not-an-id ]") >= 1; }));
    // Ten more waits of 10 ms and the wake of each change of the wait: said once all the same.
    for (uint32_t wait : {11, 12, 13}) channel_.SetReplayWait(wait);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.Count("Flush target id is invalid"), 1u);
    channel_.NoteLogged(IdOf(2), false);
    ASSERT_TRUE(Settles(2));
    EXPECT_EQ(log.Count("Flush target id is invalid"), 1u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// With no send delay and nothing logged yet the replay waits instead of spinning, and each
// logged document wakes it.
TEST_F(DocumentReplayTest, NoSendDelayWakesOnEachLoggedDocumentAndIdlesOtherwise) {
  StoreEvents(1, 3);
  channel_.SetReplayWait(0);
  LogCapture log;
  TestReplay replay(channel_, logger_);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Beginning event log iteration") == 1; }));
  const auto logged = std::chrono::steady_clock::now();
  channel_.NoteLogged(IdOf(3), false);
  ASSERT_TRUE(WaitUntil([&] { return channel_.Size() == 3; }));
  EXPECT_LT(std::chrono::steady_clock::now() - logged, std::chrono::milliseconds(900))
      << "woken by the document, not by the idle wait";
  EXPECT_EQ(log.Count("Flush target id is invalid"), 0u);
  EXPECT_LE(log.Count("Total documents searched"), 3u);
}

}  // namespace
