// Terminal output collected per process and sent as text-output events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EventSources.h"
#include "TtyIO.h"
#include "support/LogCapture.h"
#include "support/SinkCapture.h"

namespace {

uint64_t gNowMs = 0;
uint64_t FakeClock() { return gNowMs; }

class TtyIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EventSources& s = EventSources::Instance();
    s.TtyIOBuffers.clear();
    s.TtyDeviceOwners.clear();
    s.ttyIoMaxKbPerEvent = 512;
    s.ttyIoMaxKbPerProcess = 512;
    s.ttyIoMaxIntervalSeconds = 30;
    s.ttyClockMs = &FakeClock;
    gNowMs = 1000000;
  }
  void TearDown() override {
    EventSources& s = EventSources::Instance();
    s.TtyIOBuffers.clear();
    s.TtyDeviceOwners.clear();
    s.ttyClockMs = nullptr;
  }
  static StatusCode Write(uint32_t pid, const std::string& text, uint64_t timeMs = 1000,
                          uint64_t truncated = 0, uint16_t minor = 3, uint16_t rows = 24,
                          uint16_t columns = 80) {
    return AppendTtyIO(pid, timeMs, 136, minor, text.data(), text.size(), truncated, rows, columns);
  }
  static std::vector<std::shared_ptr<ProcessEvent>> Sent() {
    std::vector<std::shared_ptr<ProcessEvent>> out;
    for (const auto& event : SinkCapture::Events())
      if (auto process = std::dynamic_pointer_cast<ProcessEvent>(event)) out.push_back(process);
    return out;
  }
  SinkCapture sink_;
};

TEST_F(TtyIOTest, ABufferIsSentOnceItsTextReachesThePerEventLimit) {
  const struct {
    std::string text;
    size_t events;
    uint32_t captured;
  } cases[] = {
      {std::string(524287, 'a'), 0, 0},
      {std::string(524288, 'a'), 1, 524288},
      // Each invalid byte is stored as four characters and counts four.
      {std::string(131072, '\xff'), 1, 524288},
      {std::string(131071, '\xff') + "abc", 0, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    SinkCapture::Clear();
    ASSERT_EQ(Write(100, c.text), StatusCode::Success);
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), c.events) << c.text.size();
    if (c.events == 0) continue;
    EXPECT_EQ(sent[0]->GetOpcode(), 13u);
    EXPECT_EQ(sent[0]->GetIoType(), "tty");
    EXPECT_EQ(sent[0]->GetIoBytesCaptured(), c.captured);
    EXPECT_EQ(sent[0]->GetIoData().size(), c.captured);
    EXPECT_EQ(sent[0]->GetPid(), 100);
    EXPECT_TRUE(EventSources::Instance().TtyIOBuffers.at(100).text.empty());
  }
}

TEST_F(TtyIOTest, InvalidBytesAreEscapedAndValidUtf8Kept) {
  ASSERT_EQ(Write(7, "a\xff" "b \xc3\xa9"), StatusCode::Success);
  FlushTtyIOOnExit(7, 2000);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->GetIoData(), "a\\xffb \xc3\xa9");
  EXPECT_EQ(sent[0]->GetIoBytesCaptured(), 9u);
  EXPECT_EQ(sent[0]->GetTtyWinsizeRows(), 24u);
  EXPECT_EQ(sent[0]->GetTtyWinsizeColumns(), 80u);
  EXPECT_FALSE(sent[0]->GetIoMaxBytesPerProcessExceeded());
  EXPECT_EQ(EventSources::Instance().TtyIOBuffers.count(7), 0u);
}

TEST_F(TtyIOTest, DroppedBytesBecomeSkippedEntriesAtTheirOffsets) {
  ASSERT_EQ(Write(8, "0123456789", 1000, 100), StatusCode::Success);
  ASSERT_EQ(Write(8, "abcde", 1001, 7), StatusCode::Success);
  ASSERT_EQ(Write(8, "xy", 1002, 0), StatusCode::Success);
  FlushTtyIOOnExit(8, 2000);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->GetIoBytesSkipped(), 107u);
  const auto entries = sent[0]->GetIoBytesSkippedMeta();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].GetOffset(), 11u);
  EXPECT_EQ(entries[0].GetLength(), 100u);
  EXPECT_EQ(entries[1].GetOffset(), 16u);
  EXPECT_EQ(entries[1].GetLength(), 7u);
}

TEST_F(TtyIOTest, TheJobSendsBuffersOlderThanTheIntervalOnly) {
  const struct {
    uint64_t age;
    size_t events;
  } cases[] = {{30000, 0}, {30001, 1}};
  for (const auto& c : cases) {
    SetUp();
    SinkCapture::Clear();
    ASSERT_EQ(Write(9, "hello", 50000), StatusCode::Success);
    gNowMs = 50000 + c.age;
    TtyIOCronHandler(nullptr);
    ASSERT_EQ(Sent().size(), c.events) << c.age;
    if (c.events == 1) {
      EXPECT_EQ(EventSources::Instance().TtyIOBuffers.at(9).lastTimeMs, gNowMs);
      // The flush time restarts the count; an empty buffer sends nothing.
      gNowMs += 60000;
      TtyIOCronHandler(nullptr);
      EXPECT_EQ(Sent().size(), 1u);
    }
  }
}

TEST_F(TtyIOTest, AnotherWriterOfTheDeviceSendsThePreviousOwnersText) {
  ASSERT_EQ(Write(10, "from ten", 1000), StatusCode::Success);
  ASSERT_EQ(Write(10, "", 1500, 0, 4), StatusCode::Success) << "another device, empty chunk";
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(GetTtyOwner("136-4"), 10u);
  ASSERT_EQ(Write(11, "from eleven", 2000), StatusCode::Success);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->GetPid(), 10);
  EXPECT_EQ(sent[0]->GetIoData(), "from ten");
  EXPECT_EQ(GetTtyOwner("136-3"), 11u);
  EXPECT_EQ(GetTtyOwner("136-9"), 0u);
  // The flush time is the new writer's chunk time.
  EXPECT_EQ(EventSources::Instance().TtyIOBuffers.at(10).lastTimeMs, 2000u);
  EXPECT_EQ(EventSources::Instance().TtyIOBuffers.count(11), 1u);
}

TEST_F(TtyIOTest, ThePerProcessLimitEndsTheCaptureOfThatProcess) {
  ASSERT_EQ(Write(12, std::string(524288, 'a')), StatusCode::Success);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_FALSE(Sent()[0]->GetIoMaxBytesPerProcessExceeded());
  ASSERT_EQ(Write(12, "last words"), StatusCode::Success);
  FlushStaleTtyIOBuffers(true);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_TRUE(Sent()[1]->GetIoMaxBytesPerProcessExceeded());
  EXPECT_EQ(Sent()[1]->GetIoData(), "last words");
  ASSERT_EQ(Write(12, "dropped"), StatusCode::Success);
  FlushStaleTtyIOBuffers(true);
  FlushTtyIOOnExit(12, 3000);
  EXPECT_EQ(Sent().size(), 2u);
  // A new process with the pid starts afresh.
  ASSERT_EQ(Write(12, "new"), StatusCode::Success);
  FlushTtyIOOnExit(12, 4000);
  ASSERT_EQ(Sent().size(), 3u);
  EXPECT_EQ(Sent()[2]->GetIoData(), "new");
}

TEST_F(TtyIOTest, SizesAreTakenAgainAfterAFlushAndEmptyBuffersSendNothing) {
  ASSERT_EQ(Write(13, "one", 1000, 0, 3, 50, 200), StatusCode::Success);
  ASSERT_EQ(Write(13, "two", 1001, 0, 3, 40, 100), StatusCode::Success);
  FlushStaleTtyIOBuffers(true);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0]->GetTtyWinsizeRows(), 50u);
  EXPECT_EQ(Sent()[0]->GetTtyWinsizeColumns(), 200u);
  {
    LogCapture log;
    ASSERT_EQ(Write(13, "three", 1002, 0, 3, 10, 20), StatusCode::Success);
    EXPECT_EQ(log.Count("Terminal rows updated to 10 for process 13"), 1u);
  }
  FlushTtyIOOnExit(13, 2000);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1]->GetTtyWinsizeRows(), 10u);
  // Exit of an empty buffer removes it and sends nothing; no buffer at all changes nothing.
  ASSERT_EQ(Write(14, "x"), StatusCode::Success);
  FlushStaleTtyIOBuffers(true);
  FlushTtyIOOnExit(14, 2000);
  FlushTtyIOOnExit(15, 2000);
  EXPECT_EQ(Sent().size(), 3u);
  EXPECT_EQ(EventSources::Instance().TtyIOBuffers.count(14), 0u);
  EXPECT_EQ(AppendTtyIO(16, 1, 136, 3, nullptr, 4, 0, 1, 1), StatusCode::InvalidParameter);
  EXPECT_EQ(EventSources::Instance().TtyIOBuffers.count(16), 0u);
}

}  // namespace
