#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Base64.h"
#include "IntervalTree.h"
#include "Uleb128.h"

namespace symbols {
namespace {

TEST(Uleb128Test, EncodeArrayBase64) {
  std::string buffer;
  EXPECT_EQ(uleb128::EncodeArrayBase64(buffer, {0, 127, 128, 300}), "AH-AAawC");
  EXPECT_EQ(uleb128::EncodeArrayBase64(buffer, {}), "");
  std::string single;
  uleb128::Encode(single, UINT64_MAX);
  EXPECT_EQ(single.size(), 10u);

  // Past the fixed scratch area the codes still come out whole and in order.
  std::vector<uint32_t> many(200, 0xFFFFFFFFu);
  many.push_back(5);
  uleb128::EncodeArrayBase64(buffer, many);
  std::string raw;
  for (uint32_t v : many) uleb128::Encode(raw, v);
  EXPECT_EQ(buffer, Base64(raw));
  auto decoded = uleb128::DecodeArray(raw);
  ASSERT_FALSE(decoded.error);
  ASSERT_EQ(decoded.values.size(), many.size());
  EXPECT_EQ(decoded.values.back(), 5u);
}

TEST(Uleb128Test, DecodeArray) {
  struct Case {
    std::string bytes;
    std::vector<uint64_t> values;
    size_t consumed;
    ErrorKind kind;
    bool fails;
    std::string error;
  } cases[] = {
      {"", {}, 0, ErrorKind::Other, false, ""},
      {std::string("\x00\x7f\x80\x01\xac\x02", 6), {0, 127, 128, 300}, 6, ErrorKind::Other, false, ""},
      {"\x80\x80", {}, 2, ErrorKind::UnexpectedEnd, true, ""},
      {"\x05\x80", {5}, 2, ErrorKind::UnexpectedEnd, true, ""},
      {std::string(11, '\xff') + "\x01", {}, 10, ErrorKind::Other, true, "invalid ULEB128 encoding"},
      {std::string(9, '\xff') + "\x01", {UINT64_MAX}, 10, ErrorKind::Other, false, ""},
  };
  for (const auto& c : cases) {
    auto r = uleb128::DecodeArray(c.bytes);
    EXPECT_EQ(r.values, c.values);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(static_cast<bool>(r.error), c.fails);
    if (c.fails) {
      EXPECT_EQ(r.error.Kind(), c.kind);
      if (!c.error.empty()) {
        EXPECT_EQ(r.error.Message(), c.error);
      }
    }
  }
}

TEST(Uleb128Test, DecodeFromReader) {
  struct Case {
    std::string bytes;
    uint32_t value;
    bool fails;
    ErrorKind kind;
  } cases[] = {
      {"", 0, true, ErrorKind::EndOfStream},
      {"\x80", 0, true, ErrorKind::UnexpectedEnd},
      {"\xff\xff\xff\xff\x7f", 0xFFFFFFFFu, false, ErrorKind::Other},
      {"\xff\xff\xff\xff\xff\x01", 0xFFFFFFFFu, false, ErrorKind::Other},
      {"\xac\x02rest", 300, false, ErrorKind::Other},
      {std::string(10, '\x81'), 0, true, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    MemoryStream in(c.bytes);
    auto r = uleb128::DecodeFromReader(in);
    EXPECT_EQ(static_cast<bool>(r.error), c.fails) << testing::PrintToString(c.bytes);
    if (!c.fails) {
      EXPECT_EQ(r.value, c.value);
    } else {
      EXPECT_EQ(r.error.Kind(), c.kind);
    }
  }
  const std::string ten(10, '\x81');
  MemoryStream tenBytes(ten);
  EXPECT_EQ(uleb128::DecodeFromReader(tenBytes).error.Message(), "invalid ULEB128 encoding");
}

using intervaltree::IntervalTree;
using intervaltree::TreeItem;

std::vector<uint32_t> Query(const IntervalTree& tree, uint64_t q) {
  std::vector<uint32_t> out;
  auto it = tree.PointQuery(q);
  while (auto item = it.Next()) out.push_back(item->Value);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(IntervalTreeTest, PointQueries) {
  const IntervalTree nested = IntervalTree::FromSlice({{{0x1000, 0x2000}, 1}, {{0x1800, 0x1900}, 2}});
  const IntervalTree sameStart =
      IntervalTree::FromSlice({{{0x10, 0x40}, 1}, {{0x10, 0x30}, 2}, {{0x10, 0x20}, 3}, {{0x50, 0x60}, 4}});
  const IntervalTree one = IntervalTree::FromSlice({{{5, 10}, 7}});
  const IntervalTree two = IntervalTree::FromSlice({{{20, 30}, 2}, {{0, 100}, 1}});
  const IntervalTree empty = IntervalTree::FromSlice({{{8, 8}, 1}});
  const IntervalTree none = IntervalTree::FromSlice({});
  struct Case {
    const IntervalTree* tree;
    uint64_t q;
    std::vector<uint32_t> want;
  } cases[] = {
      {&nested, 0x1850, {1, 2}}, {&nested, 0x1900, {1}}, {&nested, 0x2000, {}}, {&nested, 0x0fff, {}},
      {&sameStart, 0x10, {1, 2, 3}}, {&sameStart, 0x25, {1, 2}}, {&sameStart, 0x45, {}},
      {&sameStart, 0x55, {4}},     {&one, 5, {7}},           {&one, 10, {}},     {&two, 25, {1, 2}},
      {&two, 99, {1}},             {&empty, 8, {}},          {&none, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Query(*c.tree, c.q), c.want) << c.q;
  EXPECT_EQ(none.Len(), 0u);
  EXPECT_EQ(two.Len(), 2u);
}

TEST(IntervalTreeTest, MatchesBruteForceOnRandomRanges) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<TreeItem> items;
    size_t n = 1 + rng() % 300;
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t start = rng() % 5000;
      items.push_back({{start, start + rng() % 400}, i});
    }
    auto tree = IntervalTree::FromSlice(items);
    for (int k = 0; k < 200; ++k) {
      uint64_t q = rng() % 5500;
      std::vector<uint32_t> want;
      for (const auto& item : items) {
        if (item.Rng.Start <= q && q < item.Rng.End) want.push_back(item.Value);
      }
      ASSERT_EQ(Query(tree, q), want) << "round " << round << " q " << q;
    }
  }
}

TEST(U64RangeTest, Text) {
  EXPECT_EQ((intervaltree::U64Range{0x1000, 0x1a2c}).String(), "[00001000..00001A2C)");
  EXPECT_EQ((intervaltree::U64Range{0x123456789, 0}).String(), "[123456789..00000000)");
}

}  // namespace
}  // namespace symbols
