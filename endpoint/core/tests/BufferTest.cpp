#include "Buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Memory.h"

namespace {

std::string Text(const Buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetSize());
}

// The invariant every operation must leave behind.
void ExpectZeroTail(const Buffer& b) {
  const uint8_t* tail = b.GetData() + b.GetSize();
  for (size_t i = 0; i < Buffer::kTail; ++i) EXPECT_EQ(tail[i], 0) << i;
}

TEST(BufferTest, NewBufferIsAnEmptyCString) {
  Buffer b;
  EXPECT_EQ(b.GetSize(), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.GetData()), "");
  ExpectZeroTail(b);
  Buffer t(std::string_view("hello"));
  EXPECT_EQ(Text(t), "hello");
  EXPECT_FALSE(t.sensitive);
  ExpectZeroTail(t);
}

TEST(BufferTest, AssignAppendAndResize) {
  Buffer b;
  b.Assign(nullptr, 5);
  EXPECT_EQ(b.GetSize(), 5u);
  EXPECT_EQ(Text(b), std::string(5, '\0'));
  ExpectZeroTail(b);

  b.Assign("0123456789", 10);
  b.Assign(b.GetData() + 2, 8);
  EXPECT_EQ(Text(b), "23456789");
  ExpectZeroTail(b);

  b.Append(b.GetData(), b.GetSize());
  EXPECT_EQ(Text(b), "2345678923456789");
  ExpectZeroTail(b);

  b.Append(b.GetData() + 14, 2);
  EXPECT_EQ(Text(b), "234567892345678989");
  b.Append(nullptr, 3);
  b.Append("x", 0);
  EXPECT_EQ(Text(b), "234567892345678989");

  b.Assign("0123456789", 10);
  b.Resize(4);
  EXPECT_EQ(Text(b), "0123");
  ExpectZeroTail(b);
  b.Resize(10);
  EXPECT_EQ(Text(b), std::string("0123\0\0\0\0\0\0", 10));
  ExpectZeroTail(b);
}

TEST(BufferTest, ClearWipesAndKeepsCapacity) {
  Buffer b(std::string_view("secret-bytes"));
  const uint8_t* storage = b.GetData();
  const size_t capacity = b.GetCapacity();
  b.Clear();
  EXPECT_EQ(b.GetSize(), 0u);
  EXPECT_EQ(b.GetCapacity(), capacity);
  EXPECT_EQ(b.GetData(), storage);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(storage[i], 0) << i;
}

TEST(BufferTest, CopyAndMove) {
  Buffer a(std::string_view("abc"));
  a.sensitive = true;
  Buffer b;
  b = a;
  EXPECT_EQ(Text(b), "abc");
  EXPECT_TRUE(b.sensitive);
  Buffer& same = b;
  b = same;
  EXPECT_EQ(Text(b), "abc");

  Buffer c;
  c = std::move(b);
  EXPECT_EQ(Text(c), "abc");
  EXPECT_TRUE(c.sensitive);
  EXPECT_EQ(b.GetSize(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(b.sensitive);
  EXPECT_STREQ(reinterpret_cast<const char*>(std::as_const(b).GetData()), "");
  b.Append("z", 1);
  EXPECT_EQ(Text(b), "z");
  ExpectZeroTail(b);

  Buffer d(std::move(c));
  EXPECT_EQ(Text(d), "abc");
  EXPECT_EQ(c.GetSize(), 0u);  // NOLINT(bugprone-use-after-move)
}

TEST(BufferTest, WindowAroundMatch) {
  constexpr uint64_t MiB = 1024 * 1024;
  auto big = std::make_shared<Buffer>();
  big->Resize(10 * MiB);
  auto small = std::make_shared<Buffer>();
  small->Resize(3 * MiB);
  struct Case {
    std::shared_ptr<Buffer> buffer;
    uint64_t length;
    uint64_t offset;
    uint64_t start;
    uint64_t count;
  } cases[] = {
      {big, 100, 1 * MiB, 0, 4 * MiB},
      {big, 100, 5 * MiB, 3145778, 4 * MiB},
      {big, 100, 8 * MiB, 6 * MiB, 4 * MiB},
      {small, 100, 2 * MiB, 0, 3 * MiB},
      {big, 5 * MiB, 2 * MiB, 2 * MiB, 4 * MiB},
      {big, 100, 0, 0, 4 * MiB},
      {big, 10, 10 * MiB - 10, 6 * MiB, 4 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const uint8_t* start = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(Buffer::GetWindowAround(c.buffer, c.length, c.offset, &start, &count), 0);
    EXPECT_EQ(static_cast<uint64_t>(start - c.buffer->GetData()), c.start);
    EXPECT_EQ(count, c.count);
  }
  const uint8_t* start = nullptr;
  uint64_t count = 7;
  EXPECT_EQ(Buffer::GetWindowAround(big, 101, 10 * MiB - 100, &start, &count),
            StatusCode::InvalidParameter);
  EXPECT_EQ(Buffer::GetWindowAround(big, 0, 0, &start, &count), StatusCode::InvalidParameter);
  EXPECT_EQ(Buffer::GetWindowAround(std::make_shared<Buffer>(), 1, 0, &start, &count),
            StatusCode::InvalidParameter);
  EXPECT_EQ(Buffer::GetWindowAround(nullptr, 1, 0, &start, &count), StatusCode::InvalidParameter);
  EXPECT_EQ(Buffer::GetWindowAround(big, UINT64_MAX, 2, &start, &count),
            StatusCode::InvalidParameter);
  EXPECT_EQ(start, nullptr);
  EXPECT_EQ(count, 7u);
}

TEST(MemoryTest, AllocateRecordsSizeAndZeroes) {
  EXPECT_EQ(Memory::Allocate(0), nullptr);
  EXPECT_EQ(Memory::Allocate(SIZE_MAX - 7), nullptr);
  auto* p = static_cast<uint8_t*>(Memory::Allocate(3));
  ASSERT_NE(p, nullptr);
  uint64_t header = 0;
  memcpy(&header, p - 8, 8);
  EXPECT_EQ(header, 3u);
  EXPECT_EQ(p[0] | p[1] | p[2], 0);
  p[2] = 7;
  p = static_cast<uint8_t*>(Memory::Reallocate(p, 10));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Memory::GetSize(p), 10u);
  EXPECT_EQ(p[2], 7);
  for (int i = 3; i < 10; ++i) EXPECT_EQ(p[i], 0);
  Memory::Free(p);
  Memory::Free(nullptr);
}

TEST(MemoryTest, WriteCallbackGrowsByAtLeast65535) {
  WriteDataBlock block{nullptr, 0, 0};
  const std::string ten(10, 'a');
  ASSERT_EQ(WriteDataCallback::Write(&block, ten.data(), ten.size()), 0);
  EXPECT_EQ(block.capacity, 65535u);
  EXPECT_EQ(block.used, 10u);
  const std::string big(70000, 'b');
  ASSERT_EQ(WriteDataCallback::Write(&block, big.data(), big.size()), 0);
  EXPECT_EQ(block.capacity, 65535u + 70000u);
  EXPECT_EQ(block.used, 70010u);
  // Exactly the remaining room still grows first, leaving a spare byte.
  const std::string rest(block.capacity - block.used, 'c');
  const uint64_t before = block.capacity;
  ASSERT_EQ(WriteDataCallback::Write(&block, rest.data(), rest.size()), 0);
  EXPECT_EQ(block.capacity, before + 65535u);
  EXPECT_EQ(block.data[0], 'a');
  EXPECT_EQ(block.data[10], 'b');
  EXPECT_EQ(block.data[block.used - 1], 'c');
  EXPECT_EQ(WriteDataCallback::Write(&block, nullptr, 1), -1);
  EXPECT_EQ(WriteDataCallback::Write(nullptr, "x", 1), -1);
  free(block.data);
}

}  // namespace
