#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "PerfIterator.h"
#include "support/PerfRingWriter.h"

namespace {

// One page (the control page and the scratch size) and two data pages.
constexpr uint64_t kTestPage = 4096;
constexpr uint64_t kTestData = 8192;

struct RingFixture {
  PerfRingWriter writer{kTestPage, kTestData};
  PerfIterator ring{nullptr};

  void Attach(uint64_t start = 0) {
    writer.StartAt(start);
    ASSERT_EQ(ring.Attach(writer.Base(), kTestPage, kTestData), StatusCode::Success);
  }
  // The fill byte of the next record, 0 when none.
  int NextFill() {
    const uint8_t* record = ring.Next();
    return record == nullptr ? 0 : record[8];
  }
};

TEST(PerfIteratorTest, ReadsInOrderAndReleasesAtTheNextFetch) {
  RingFixture f;
  f.Attach();
  f.writer.Write(PerfRingWriter::Record(PERF_RECORD_SAMPLE, 24, 1));
  f.writer.Write(PerfRingWriter::Record(PERF_RECORD_SAMPLE, 16, 2));
  EXPECT_EQ(f.NextFill(), 1);
  // The record handed out stays the reader's until the next fetch.
  EXPECT_EQ(f.writer.Control().data_tail, 0u);
  EXPECT_EQ(f.NextFill(), 2);
  EXPECT_EQ(f.writer.Control().data_tail, 24u);
  EXPECT_EQ(f.NextFill(), 0);
  EXPECT_EQ(f.writer.Control().data_tail, 40u);
  // What the kernel writes later is read at the next call.
  f.writer.Write(PerfRingWriter::Record(PERF_RECORD_FORK, 32, 3));
  EXPECT_EQ(f.NextFill(), 3);
}

TEST(PerfIteratorTest, WrappedRecordsAreAssembled) {
  const struct {
    const char* what;
    uint64_t start;
    uint16_t length;
    uint64_t readPositionAfter;
  } cases[] = {
      {"ends at the end", kTestData - 32, 32, 0},
      {"header split", kTestData - 4, 24, 20},
      {"body split", kTestData - 16, 40, 24},
      {"header split at one byte", kTestData - 1, 16, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RingFixture f;
    f.Attach(c.start);
    std::vector<uint8_t> record = PerfRingWriter::Record(PERF_RECORD_SAMPLE, c.length, 0);
    for (size_t i = 8; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i);
    f.writer.Write(record);
    const uint8_t* read = f.ring.Next();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(read, read + c.length), record);
    EXPECT_EQ(f.ring.ReadPosition(), c.readPositionAfter);
    f.writer.Write(PerfRingWriter::Record(PERF_RECORD_SAMPLE, 16, 9));
    EXPECT_EQ(f.NextFill(), 9);
  }
}

TEST(PerfIteratorTest, BrokenSnapshotsAreDroppedAndReadingGoesOn) {
  const struct {
    const char* what;
    std::vector<uint8_t> bad;
  } cases[] = {
      {"5 bytes left", std::vector<uint8_t>(5, 0xee)},
      {"length beyond the head", PerfRingWriter::Record(PERF_RECORD_SAMPLE, 200, 0xee)},
      {"zero length", PerfRingWriter::Record(PERF_RECORD_SAMPLE, 0, 0xee)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RingFixture f;
    f.Attach();
    f.writer.Put(PerfRingWriter::Record(PERF_RECORD_SAMPLE, 16, 1));
    // Only the first 16 bytes of a long record are published.
    const size_t published = c.bad.size() > 16 ? 16 : c.bad.size();
    f.writer.Put(std::vector<uint8_t>(c.bad.begin(), c.bad.begin() + static_cast<long>(published)));
    f.writer.Publish();
    EXPECT_EQ(f.NextFill(), 1);
    EXPECT_EQ(f.NextFill(), 0);
    // Everything up to the head went back to the kernel.
    EXPECT_EQ(f.writer.Control().data_tail, f.writer.Control().data_head);
    f.writer.Write(PerfRingWriter::Record(PERF_RECORD_SAMPLE, 16, 2));
    EXPECT_EQ(f.NextFill(), 2);
  }
}

TEST(PerfIteratorTest, RecordsLongerThanAPageAreSkipped) {
  RingFixture f;
  f.Attach();
  f.writer.Write(PerfRingWriter::Record(PERF_RECORD_SAMPLE, kTestPage + 8, 1));
  f.writer.Write(PerfRingWriter::Record(PERF_RECORD_SAMPLE, 16, 2));
  EXPECT_EQ(f.NextFill(), 2);

  // One that also wraps ends the pass; the ring goes on at the next one.
  RingFixture w;
  w.Attach(kTestData - 16);
  w.writer.Write(PerfRingWriter::Record(PERF_RECORD_SAMPLE, kTestPage + 8, 1));
  w.writer.Write(PerfRingWriter::Record(PERF_RECORD_SAMPLE, 16, 2));
  EXPECT_EQ(w.NextFill(), 0);
  EXPECT_EQ(w.NextFill(), 2);
}

TEST(PerfIteratorTest, AttachRefusesWhatIsNoRing) {
  PerfRingWriter writer(kTestPage, kTestData);
  const struct {
    void* base;
    uint64_t page;
    uint64_t data;
  } cases[] = {{nullptr, kTestPage, kTestData}, {writer.Base(), 0, kTestData},
               {writer.Base(), kTestPage, 0}, {writer.Base(), kTestPage, 6144}};
  for (const auto& c : cases) {
    PerfIterator ring(nullptr);
    EXPECT_EQ(ring.Attach(c.base, c.page, c.data), StatusCode::UnexpectedFailure) << c.data;
    EXPECT_EQ(ring.Next(), nullptr);
  }
  PerfIterator unmapped(nullptr);
  EXPECT_EQ(unmapped.Map(-1, 0), StatusCode::UnexpectedFailure);
  EXPECT_EQ(unmapped.Map(-1, 4096), StatusCode::CouldNotCreateAMemoryMapMmap);
}

}  // namespace
