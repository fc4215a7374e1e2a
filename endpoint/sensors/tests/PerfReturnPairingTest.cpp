#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Event.h"
#include "PerfReturnPairing.h"

namespace {

// A return probe's record: common fields (thread id at 4), the function and return addresses,
// then the value.
std::vector<uint8_t> ReturnRecordBytes(int32_t tid, uint64_t value, size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  memcpy(bytes.data() + 4, &tid, sizeof(tid));
  if (size >= 32) memcpy(bytes.data() + 24, &value, sizeof(value));
  else if (size >= 28) memcpy(bytes.data() + 24, &value, 4);
  return bytes;
}

std::shared_ptr<Event> ParkedFileEvent(PendingEventTable& table, int32_t tid) {
  auto event = std::make_shared<FileEvent>(false);
  table.Put(tid, event);
  return event;
}

TEST(PerfReturnPairingTest, TheReturnValueDecidesAndTheEntryIsTaken) {
  const struct {
    const char* what;
    uint64_t value;
    ReturnKind kind;
    size_t size;
    bool emitted;
  } cases[] = {
      {"success", 0, ReturnKind::S64, 32, true},
      {"failure -2 as 8 bytes", 0xFFFFFFFFFFFFFFFEull, ReturnKind::U64, 32, false},
      {"4-byte success", 0, ReturnKind::S32, 28, true},
      {"exactly offset + 24", 0, ReturnKind::U64, 8 + 24, true},
      {"one byte short", 0, ReturnKind::U64, 8 + 23, false},
      {"4-byte one byte short", 0, ReturnKind::U32, 8 + 19, false},
      {"no value kind", 0, ReturnKind::NoValue, 32, false},
      {"entry kind", 0, ReturnKind::Entry, 32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PendingEventTable table("PerfReturnPairingTest");
    const auto parked = ParkedFileEvent(table, 41);
    const auto bytes = ReturnRecordBytes(41, c.value, c.size);
    const RawRecord record{bytes.data(), static_cast<uint32_t>(bytes.size()), 8, c.kind};
    const auto out = CompleteOnReturn(table, SucceededWithZero, record, 4000);
    EXPECT_EQ(out == parked, c.emitted);
    EXPECT_EQ(out == nullptr, !c.emitted);
  }
}

TEST(PerfReturnPairingTest, ReadReturnValueTakesTheLowHalf) {
  const auto bytes = ReturnRecordBytes(1, 0xFFFFFFFFFFFFFFFEull, 32);
  EXPECT_EQ(ReadReturnValue({bytes.data(), 32, 8, ReturnKind::U64}), -2);
  EXPECT_EQ(ReadReturnValue({bytes.data(), 32, -1, ReturnKind::U64}), -1);
  EXPECT_EQ(ReadReturnValue({bytes.data(), 32, 8, ReturnKind::Entry}), -1);
  const auto positive = ReturnRecordBytes(1, 4242, 32);
  EXPECT_EQ(ReadReturnValue({positive.data(), 32, 8, ReturnKind::S32}), 4242);
}

TEST(PerfReturnPairingTest, ParkingPerThread) {
  PendingEventTable table("PerfReturnPairingTest");
  ParkedFileEvent(table, 7);
  const auto second = ParkedFileEvent(table, 7);
  const auto bytes = ReturnRecordBytes(7, 0, 32);
  const RawRecord record{bytes.data(), 32, 8, ReturnKind::S64};
  // A restarted call leaves only its second entry; a return without entry gives nothing.
  EXPECT_EQ(CompleteOnReturn(table, SucceededWithZero, record, 1), second);
  EXPECT_EQ(CompleteOnReturn(table, SucceededWithZero, record, 1), nullptr);
  EXPECT_EQ(table.Misses(), 1);

  // 251 threads: the least recently parked one is gone.
  for (int32_t tid = 1; tid <= 251; ++tid) ParkedFileEvent(table, tid);
  EXPECT_EQ(table.TakeEvent(1), nullptr);
  EXPECT_NE(table.TakeEvent(2), nullptr);
  EXPECT_NE(table.TakeEvent(251), nullptr);
}

TEST(PerfReturnPairingTest, DynamicStringsStayInsideTheRecord) {
  // Field at offset 8 of the record; the text at 16.
  const auto make = [](uint16_t offset, uint16_t length, const std::string& text) {
    std::vector<uint8_t> bytes(32, 0);
    const uint32_t field = offset | (static_cast<uint32_t>(length) << 16);
    memcpy(bytes.data() + 8, &field, sizeof(field));
    memcpy(bytes.data() + 16, text.data(), std::min<size_t>(text.size(), 16));
    return bytes;
  };
  const struct {
    const char* what;
    uint16_t offset;
    uint16_t length;
    std::string text;
    bool ok;
    const char* read;
  } cases[] = {
      {"whole", 16, 5, std::string("/tmp\0", 5), true, "/tmp"},
      {"inner NUL ends it", 16, 6, std::string("ab\0cd\0", 6), true, "ab"},
      {"past the end", 16, 17, std::string("/tmp\0", 5), false, ""},
      {"no final NUL", 16, 4, "/tmp", false, ""},
      {"empty", 16, 1, std::string("\0", 1), false, ""},
      {"zero length", 16, 0, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = make(c.offset, c.length, c.text);
    std::string_view text;
    EXPECT_EQ(ReadDynamicString({bytes.data(), 32, 8, ReturnKind::Entry}, 0, text), c.ok);
    EXPECT_EQ(std::string(text), c.read);
  }
}

}  // namespace
