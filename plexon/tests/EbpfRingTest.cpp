// The BPF ring reader over a memory file laid out as the kernel lays out a ring buffer map:
// the consumer page, the producer page, then the data area. The test writes records through
// its own mapping, as the kernel's producer would.
#include "ebpf_ring.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kBusy = 1u << 31;
constexpr uint32_t kDiscard = 1u << 30;

class EbpfRing : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = 4 * page_;
    fd_ = memfd_create("ebpf-ring-test", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(ftruncate(fd_, static_cast<off_t>(2 * page_ + size_)), 0);
    void *all = mmap(nullptr, 2 * page_ + size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    ASSERT_NE(all, MAP_FAILED);
    mem_ = static_cast<unsigned char *>(all);
    ASSERT_EQ(ebpf_ring_open(&ring_, fd_, size_), 0);
  }
  void TearDown() override {
    ebpf_ring_close(&ring_);
    if (mem_ != nullptr) munmap(mem_, 2 * page_ + size_);
    if (fd_ >= 0) close(fd_);
  }
  unsigned long &Consumer() { return *reinterpret_cast<unsigned long *>(mem_); }
  unsigned long &Producer() { return *reinterpret_cast<unsigned long *>(mem_ + page_); }
  unsigned char *Data() { return mem_ + 2 * page_; }
  // Writes a record at the producer position, wrapping at the end of the area as the kernel
  // does, and moves the producer past it.
  void Produce(const std::string &body, uint32_t flags = 0) {
    const size_t at = Producer() & (size_ - 1);
    const uint32_t word = static_cast<uint32_t>(body.size()) | flags;
    std::memcpy(Data() + at, &word, 4);
    for (size_t i = 0; i < body.size(); i++) Data()[(at + 8 + i) & (size_ - 1)] = body[i];
    Producer() += (body.size() + 8 + 7) & ~size_t{7};
  }
  std::string Next(int *corrupt = nullptr) {
    uint32_t len = 0;
    int bad = 0;
    const void *rec = ebpf_ring_next(&ring_, &len, &bad);
    if (corrupt != nullptr) *corrupt = bad;
    return rec == nullptr ? std::string("<none>") : std::string(static_cast<const char *>(rec), len);
  }

  size_t page_ = 0, size_ = 0;
  int fd_ = -1;
  unsigned char *mem_ = nullptr;
  ebpf_ring ring_{};
};

TEST_F(EbpfRing, HandsOutRecordsInOrderAndReleasesEachOnTheNextCall) {
  Produce("first");
  Produce(std::string(100, 'b'));
  EXPECT_EQ(Next(), "first");
  EXPECT_EQ(Consumer(), 0u) << "a record stays the reader's until it is released";
  EXPECT_EQ(Next(), std::string(100, 'b'));
  EXPECT_EQ(Consumer(), 16u);
  EXPECT_EQ(Next(), "<none>");
  EXPECT_EQ(Consumer(), Producer());
}

TEST_F(EbpfRing, RecordsRunningPastTheEndComeOutWhole) {
  struct Case {
    const char *name;
    size_t fromEnd;  // how far before the end of the area the record's header lies
    size_t length;
  };
  const Case cases[] = {
      {"body split across the end", 24, 64},
      {"header in the last 8 bytes, body at the start", 8, 40},
      {"body longer than a page, split", 512, 4096 + 300},
      {"body ending exactly at the end", 48, 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Consumer() = Producer() = 3 * size_ + size_ - c.fromEnd;
    std::string body(c.length, '\0');
    for (size_t k = 0; k < body.size(); k++) body[k] = static_cast<char>('a' + (k * 7) % 26);
    Produce(body);
    Produce("after");
    EXPECT_EQ(Next(), body);
    EXPECT_EQ(Next(), "after");
    EXPECT_EQ(Next(), "<none>");
    EXPECT_EQ(Consumer(), Producer());
  }
}

TEST_F(EbpfRing, SkipsDiscardedRecordsAndWaitsOnBusyOnes) {
  Produce("dropped", kDiscard);
  Produce("kept");
  Produce("pending", kBusy);
  EXPECT_EQ(Next(), "kept");
  EXPECT_EQ(Next(), "<none>") << "a busy record ends the run";
  EXPECT_EQ(Consumer(), 32u) << "the reader stops in front of the busy record";
  uint32_t word = 7;
  std::memcpy(Data() + 32, &word, 4);
  EXPECT_EQ(Next(), "pending");
}

TEST_F(EbpfRing, ALengthLargerThanTheAreaMarksTheRingCorruptOnce) {
  const uint32_t word = static_cast<uint32_t>(size_);
  std::memcpy(Data(), &word, 4);
  Producer() = size_ + 8;
  int corrupt = 0;
  EXPECT_EQ(Next(&corrupt), "<none>");
  EXPECT_EQ(corrupt, 1);
  Produce("later");
  EXPECT_EQ(Next(&corrupt), "<none>");
  EXPECT_EQ(corrupt, 0) << "told once; the reader stays stopped";
}

}  // namespace
