#include <gtest/gtest.h>

#include "Buffer.h"
#include "Value.h"

TEST(Map, NewMapReadsAsEmptyWithoutCreatingATable) {
  Value::Map map;
  EXPECT_FALSE(map.HasTable());
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_FALSE(map.Contains("a"));
  EXPECT_FALSE(map.HasTable());
  EXPECT_TRUE(map.Items()->empty());
  EXPECT_TRUE(map.HasTable());
}

TEST(Map, KeysSortByBytes) {
  Value::Map map;
  for (const char* key : {"ab", "a", "B", "\xc3\xa9", "", "b"}) map.SetNull(key);
  std::vector<std::string> keys = {"stale"};
  EXPECT_EQ(map.GetKeys(keys), 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(map.ToJson(),
            "{\"\":null,\"B\":null,\"a\":null,\"ab\":null,\"b\":null,\"\xc3\xa9\":null}");
}

TEST(Map, SettersReplaceWhateverWasThere) {
  Value::Map map;
  map.SetU64("a", 1);
  EXPECT_EQ(map.SetString("a", "x"), 0);
  EXPECT_EQ(map.Size(), 1u);
  std::string text;
  EXPECT_EQ(map.GetString("a", text), 0);
  EXPECT_EQ(text, "x");
  map.SetU32("u", 4294967295u);
  map.SetS32("s", -5);
  int64_t s = 0;
  EXPECT_EQ(map.GetS64("s", s), 0);
  EXPECT_EQ(s, -5);
  EXPECT_EQ(map.Remove("u"), 0);
  EXPECT_EQ(map.Remove("u"), StatusCode::NotFound);
  EXPECT_EQ(map.Size(), 2u);
}

TEST(Map, AddLeavesAPresentKeyAlone) {
  Value::Map map;
  map.SetU64("m", 1);
  for (const char* key : {"z", "a", "n"}) EXPECT_EQ(map.Add(key, Value::String::Create(key)), 0);
  EXPECT_EQ(map.Add("m", Value::String::Create("second")), StatusCode::AlreadyExists);
  EXPECT_EQ(map.Add("a", Value::String::Create("second")), StatusCode::AlreadyExists);
  EXPECT_EQ(map.ToJson(), R"({"a":"a","m":1,"n":"n","z":"z"})");
}

TEST(Map, NarrowGettersRefuseValuesOutsideTheirType) {
  Value::Map map;
  map.SetU64("u32max", 4294967295u);
  map.SetU64("u32over", 4294967296u);
  map.SetS64("s32under", -2147483649ll);
  map.SetS64("s16over", 40000);
  map.SetU64("u8over", 256);
  map.SetU64("u8max", 255);
  uint32_t u32 = 7;
  EXPECT_EQ(map.GetU32("u32max", u32), 0);
  EXPECT_EQ(u32, 4294967295u);
  u32 = 7;
  EXPECT_EQ(map.GetU32("u32over", u32), StatusCode::InvalidType);
  EXPECT_EQ(u32, 7u);
  int32_t s32 = 7;
  EXPECT_EQ(map.GetS32("s32under", s32), StatusCode::InvalidType);
  EXPECT_EQ(s32, 7);
  int16_t s16 = 7;
  EXPECT_EQ(map.GetS16("s16over", s16), StatusCode::InvalidType);
  EXPECT_EQ(s16, 7);
  uint8_t u8 = 7;
  EXPECT_EQ(map.GetU8("u8over", u8), StatusCode::InvalidType);
  EXPECT_EQ(u8, 7);
  EXPECT_EQ(map.GetU8("u8max", u8), 0);
  EXPECT_EQ(u8, 255);
  int64_t s64 = 0;
  EXPECT_EQ(map.GetS64("absent", s64), StatusCode::NotFound);
  bool b = false;
  EXPECT_EQ(map.GetBool("absent", b), StatusCode::NotFound);
  EXPECT_EQ(map.GetNull("u8max"), StatusCode::InvalidType);
}

TEST(Map, ListsUnderAKey) {
  Value::Map map;
  map.SetString("s", "keep");
  EXPECT_EQ(map.AppendU64("s", 1), StatusCode::InvalidType);
  std::string text;
  map.GetString("s", text);
  EXPECT_EQ(text, "keep");

  EXPECT_EQ(map.AppendU64("l", 1), 0);
  size_t count = 0;
  EXPECT_EQ(map.GetVectorSize("l", count), 0);
  EXPECT_EQ(count, 1u);
  map.AppendS64("l", -2);
  map.AppendBool("l", true);
  map.AppendDouble("l", 2.5);
  map.AppendNull("l");
  map.AppendString("l", "t");
  EXPECT_EQ(map.ToJson(), "{\"l\":[1,-2,true,2.5,null,\"t\"],\"s\":\"keep\"}");

  uint64_t u = 0;
  EXPECT_EQ(map.GetArrayU64("l", 0, u), 0);
  EXPECT_EQ(u, 1u);
  EXPECT_EQ(map.GetArrayU64("l", 1, u), StatusCode::InvalidType);
  EXPECT_EQ(map.GetArrayU64("l", 6, u), StatusCode::OutOfRange);
  EXPECT_EQ(map.GetArrayU64("s", 0, u), StatusCode::InvalidType);
  EXPECT_EQ(map.GetArrayU64("x", 0, u), StatusCode::NotFound);
  EXPECT_EQ(map.GetArrayString("l", 3, text), 0);
  EXPECT_EQ(text, "2.500000");
  int16_t s16 = 0;
  EXPECT_EQ(map.GetArrayS16("l", 1, s16), 0);
  EXPECT_EQ(s16, -2);

  map.SetU64("n", 3);
  EXPECT_EQ(map.AddVector("n"), 0);
  EXPECT_EQ(map.GetVectorSize("n", count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(map.AddVector("l"), 0);
  EXPECT_EQ(map.GetVectorSize("l", count), 0);
  EXPECT_EQ(count, 6u);
}

TEST(Map, BytesKeepZeroBytesExceptInListElements) {
  Value::Map map;
  const char raw[] = {'a', 0, 'b'};
  map.SetBytesPtr("b", raw, 3);
  map.AppendString("l", "YQBi");
  std::string text;
  EXPECT_EQ(map.GetString("b", text), 0);
  EXPECT_EQ(text, "YQBi");
  EXPECT_EQ(map.GetBytesString("b", text), 0);
  EXPECT_EQ(text, std::string(raw, 3));
  EXPECT_EQ(map.GetArrayBytes("l", 0, text), 0);
  EXPECT_EQ(text, "a");
}

TEST(Map, StringStoresMoveOrCopy) {
  Value::Map map;
  std::string moved = "moved text that is longer than the small-string buffer";
  std::string copied = "copied";
  EXPECT_EQ(map.SetStringMove("m", std::move(moved)), 0);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(map.SetString("c", copied), 0);
  EXPECT_EQ(copied, "copied");
  std::string out = "previous";
  EXPECT_EQ(map.WriteJson(out), 0);
  EXPECT_EQ(out,
            "{\"c\":\"copied\",\"m\":\"moved text that is longer than the small-string buffer\"}");
}

TEST(Map, HandlesShareOnlyWhenAskedTo) {
  Value::Map first;
  first.SetU64("a", 1);
  Value::Map second = first.Share();
  second.SetU64("b", 2);
  EXPECT_TRUE(first.Contains("b"));
  EXPECT_TRUE(first.SharesWith(second));

  Value::Map moved(std::move(first));
  EXPECT_TRUE(moved.Contains("a"));
  EXPECT_TRUE(first.IsEmpty());
  first.SetU64("c", 3);
  EXPECT_FALSE(moved.Contains("c"));
  EXPECT_FALSE(second.Contains("c"));

  Value::Map assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.SharesWith(second));

  // Clear empties the table itself, so every handle on it sees it.
  assigned.Clear();
  EXPECT_TRUE(second.IsEmpty());
}

TEST(Map, ByteSizeCountsKeysAndPayloads) {
  Value::Map map;
  map.SetU64("ab", 1);
  map.SetString("c", "xyz");
  Value::Map inner;
  inner.SetBool("d", true);
  map.SetMap("m", inner);
  EXPECT_EQ(map.ByteSize(), (2u + 8u) + (1u + 3u) + (1u + (1u + 1u)));
}
