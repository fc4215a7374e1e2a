// Counts the allocations of this test binary's thread, to hold the reader to its promises on
// hostile and ordinary input.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "Symbfile.h"
#include "SymbfileWriter.h"

#if defined(__SANITIZE_ADDRESS__)
#define SYMBOLS_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SYMBOLS_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef SYMBOLS_COUNT_ALLOCATIONS
#define SYMBOLS_COUNT_ALLOCATIONS 1
#endif

namespace {
thread_local bool tCounting = false;
thread_local size_t tAllocations = 0;
thread_local size_t tLargest = 0;
thread_local size_t tBytes = 0;
}  // namespace

// AddressSanitizer owns the allocation operators; the counts are taken in plain builds only.
#if SYMBOLS_COUNT_ALLOCATIONS
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  if (tCounting) {
    ++tAllocations;
    tBytes += size;
    if (size > tLargest) tLargest = size;
  }
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace symbols::symbfile {
namespace {

struct Counted {
  Counted() {
    tAllocations = 0;
    tLargest = 0;
    tBytes = 0;
    tCounting = true;
  }
  ~Counted() { tCounting = false; }
};

TEST(SymbfileAllocationTest, SmallRecordsAllocateNothing) {
  if (!SYMBOLS_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
  testsupport::SymbfileWriter w;
  w.Header().StringTable({"f", "a.c"});
  for (int i = 0; i < 1000; ++i) {
    ::symbfile::RangeV1 r;
    r.set_deltaelfva(16);
    r.set_length(16);
    r.set_funcref(0);
    r.set_fileref(1);
    for (uint32_t k = 0; k < 8; ++k) {
      r.mutable_linetable()->add_offset(k);
      r.mutable_linetable()->add_linenumber(k + 10);
    }
    w.Range(r);
    ::symbfile::ReturnPadV1 p;
    p.set_deltaelfva(1);
    p.add_func(0);
    p.add_file(1);
    p.add_line(3);
    w.ReturnPad(p);
  }
  MemoryStream in(w.Bytes());
  auto reader = Reader::NewReader(in);
  ASSERT_TRUE(reader.ok());
  auto first = (*reader)->Next();  // the string table allocates; records after it must not
  ASSERT_TRUE(first.ok() && first->range);
  size_t records = 1;
  {
    Counted counted;
    for (;;) {
      auto m = (*reader)->Next();
      if (!m.ok() || m->End()) break;
      ++records;
    }
  }
  EXPECT_EQ(records, 2000u);
  // The arena may set itself up once; nothing per record.
  EXPECT_LE(tAllocations, 2u);
}

TEST(SymbfileAllocationTest, AnnouncedLengthIsNotAllocatedAhead) {
  if (!SYMBOLS_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
  testsupport::SymbfileWriter w;
  w.Header().Raw("\x80\x80\x80\x1e\x02").Raw(std::string(100, 'x'));  // 60 MiB announced, 100 bytes sent
  MemoryStream in(w.Bytes());
  auto reader = Reader::NewReader(in);
  ASSERT_TRUE(reader.ok());
  Counted counted;
  auto m = (*reader)->Next();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(ErrorKind::UnexpectedEnd)) << m.error().Message();
  EXPECT_LE(tLargest, size_t(1) << 17);
}

// A table of empty strings is two bytes a string on the wire: what the reader allocates for it
// stays near the record's size, and a table beyond the limit is refused.
TEST(SymbfileAllocationTest, AStringTableOfEmptyStringsCostsLittleAndIsCharged) {
  std::string table;
  for (int i = 0; i < 499999; ++i) table += std::string("\x0a\x00", 2);
  table += "\x0a\x01z";
  struct Case {
    uint64_t limit;
    bool accepted;
  } cases[] = {{64u << 20, true}, {1u << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    testsupport::SymbfileWriter w;
    w.Header().Record(4, table);
    ::symbfile::RangeV1 r;
    r.set_setelfva(0x10);
    r.set_funcref(499999);
    w.Range(r);
    MemoryStream in(w.Bytes());
    ReaderOptions options;
    options.maxTableBytes = c.limit;
    auto reader = Reader::NewReader(in, options);
    ASSERT_TRUE(reader.ok());
    Result<Message> got = Error::New("unread");
    {
      Counted counted;
      got = (*reader)->Next();
    }
    if (SYMBOLS_COUNT_ALLOCATIONS) {
      // The record itself, grown in steps, and four bytes a string.
      EXPECT_LT(tBytes, 3 * table.size() + 500000 * 4) << "bytes allocated for a table of " << table.size();
    }
    if (c.accepted) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      ASSERT_TRUE(got->range);
      EXPECT_EQ(got->range->FunctionName(), "z");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Message().find("string table of 500000 strings needs 2000001 bytes"), std::string::npos)
          << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace symbols::symbfile
