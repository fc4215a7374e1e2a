#include <gtest/gtest.h>

#include "Value.h"

namespace {

Value::Map ParseMap(const std::string& json) {
  Value::Map map;
  EXPECT_EQ(map.ParseJson(json), 0) << json;
  return map;
}

}  // namespace

TEST(MapPath, ReadGrammar) {
  Value::Map doc = ParseMap(
      R"({"inputs":[{"policy":{"linux":{"advanced":"x"}}}],"a":["p","q"],"n":5,)"
      R"("m":{"":{"k":1},"x.y":2,"b":{}},"a[]":"literal","e":{"":"empty key"}})");
  struct Case {
    const char* path;
    int32_t status;
    const char* text;
  };
  const Case cases[] = {
      {"inputs[0].policy.linux.advanced", 0, "x"},
      {"a[1]", 0, "q"},
      {"a[0]", 0, "p"},
      {"a[2]", StatusCode::OutOfRange, nullptr},
      {"a[01]", StatusCode::InvalidInput, nullptr},
      {"a[-1]", StatusCode::InvalidInput, nullptr},
      {"a[ 1]", StatusCode::InvalidInput, nullptr},
      {"a[4294967296]", StatusCode::Overflow, nullptr},
      {"[0]", StatusCode::InvalidParameter, nullptr},
      {"[0].b", StatusCode::InvalidParameter, nullptr},
      {"a[0]x", StatusCode::InvalidParameter, nullptr},
      {"a[1][2]", StatusCode::InvalidParameter, nullptr},
      {"a[]", 0, "literal"},
      {"a[1", StatusCode::NotFound, nullptr},
      {"n", 0, "5"},
      {"n.b", StatusCode::InvalidType, nullptr},
      {"absent.b", StatusCode::NotFound, nullptr},
      {"m.", StatusCode::InvalidParameter, nullptr},
      {"absent.", StatusCode::NotFound, nullptr},
      {"n.", StatusCode::InvalidType, nullptr},
      {"m..k", 0, "1"},
      {"m.x.y", StatusCode::NotFound, nullptr},
      {"m.b", StatusCode::InvalidType, nullptr},
      {"", StatusCode::NotFound, nullptr},
      {"e.", StatusCode::InvalidParameter, nullptr},
      {"a[0].b", StatusCode::InvalidType, nullptr},
      {"n[0]", StatusCode::InvalidType, nullptr},
  };
  for (const Case& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(doc.GetAtPath(c.path, out), c.status) << c.path;
    EXPECT_EQ(out, c.status == 0 ? c.text : "untouched") << c.path;
  }
}

TEST(MapPath, ReadsEveryOutputType) {
  Value::Map doc = ParseMap(R"({"a":{"u":4294967296,"s":-3,"d":2.5,"b":true,"l":[7,-7,300]}})");
  uint64_t u64 = 0;
  EXPECT_EQ(doc.GetAtPath("a.u", u64), 0);
  EXPECT_EQ(u64, 4294967296u);
  uint32_t u32 = 9;
  EXPECT_EQ(doc.GetAtPath("a.u", u32), StatusCode::InvalidType);
  EXPECT_EQ(u32, 9u);
  EXPECT_EQ(doc.GetAtPath("a.l[0]", u32), 0);
  EXPECT_EQ(u32, 7u);
  uint8_t u8 = 0;
  EXPECT_EQ(doc.GetAtPath("a.l[2]", u8), StatusCode::InvalidType);
  int64_t s64 = 0;
  EXPECT_EQ(doc.GetAtPath("a.l[1]", s64), 0);
  EXPECT_EQ(s64, -7);
  int16_t s16 = 0;
  EXPECT_EQ(doc.GetAtPath("a.s", s16), 0);
  EXPECT_EQ(s16, -3);
  double d = 0;
  EXPECT_EQ(doc.GetAtPath("a.d", d), 0);
  EXPECT_EQ(d, 2.5);
  bool b = false;
  EXPECT_EQ(doc.GetAtPath("a.b", b), 0);
  EXPECT_TRUE(b);
  std::filesystem::path path;
  EXPECT_EQ(doc.GetAtPath("a.s", path), 0);
  EXPECT_EQ(path, "-3");

  // A map read by path is the document's own sub-map, not a copy.
  Value::Map sub;
  EXPECT_EQ(doc.GetAtPath("a", sub), 0);
  sub.SetU64("added", 1);
  EXPECT_EQ(doc.GetAtPath("a.added", u64), 0);
}

TEST(MapPath, SetCreatesAndAppends) {
  Value::Map doc;
  EXPECT_EQ(doc.SetAtPath("a.b.c", false, uint64_t{1}), StatusCode::NotFound);
  EXPECT_TRUE(doc.IsEmpty());
  EXPECT_EQ(doc.SetAtPath("a.b.c", true, uint64_t{1}), 0);
  EXPECT_EQ(doc.ToJson(), R"({"a":{"b":{"c":1}}})");

  EXPECT_EQ(doc.SetAtPath("list[].name", true, "x"), 0);
  EXPECT_EQ(doc.SetAtPath("list[].name", true, "y"), 0);
  EXPECT_EQ(doc.SetAtPath("list[].name", false, "z"), StatusCode::InvalidParameter);
  EXPECT_EQ(doc.SetAtPath("list[-1].flag", false, true), 0);
  EXPECT_EQ(doc.SetAtPath("list[0].n", false, int64_t{-1}), 0);
  EXPECT_EQ(doc.SetAtPath("list[5].n", false, int64_t{-1}), StatusCode::OutOfRange);
  EXPECT_EQ(doc.SetAtPath("list[-2].n", false, int64_t{-1}), StatusCode::OutOfRange);
  EXPECT_EQ(doc.SetAtPath("tags[]", false, "t1"), 0);
  EXPECT_EQ(doc.SetAtPath("tags[]", false, 2.5), 0);
  EXPECT_EQ(doc.SetAtPath("tags[0]", false, "t"), StatusCode::InvalidParameter);
  EXPECT_EQ(doc.SetAtPath("a.b.c.d", true, "x"), StatusCode::InvalidType);
  EXPECT_EQ(doc.SetAtPath("a.", true, "x"), StatusCode::InvalidParameter);
  EXPECT_EQ(doc.SetAtPath("a[x].b", true, "x"), StatusCode::InvalidInput);
  EXPECT_EQ(doc.SetAtPath("a[0]x.b", true, "x"), StatusCode::InvalidParameter);
  EXPECT_EQ(doc.ToJson(),
            R"({"a":{"b":{"c":1}},"list":[{"n":-1,"name":"x"},{"flag":true,"name":"y"}],)"
            R"("tags":["t1",2.5]})");

  Value::Map empty = ParseMap(R"({"list":[]})");
  EXPECT_EQ(empty.SetAtPath("list[-1].name", true, "x"), StatusCode::UnexpectedFailure);
}

TEST(MapPath, Remove) {
  Value::Map doc = ParseMap(R"({"a":{"b":1,"c":2},"l":[1]})");
  EXPECT_EQ(doc.RemoveAtPath("a.b"), 0);
  EXPECT_EQ(doc.RemoveAtPath("a.b"), StatusCode::NotFound);
  EXPECT_EQ(doc.RemoveAtPath("l[0]"), StatusCode::NotSupported);
  EXPECT_EQ(doc.ToJson(), R"({"a":{"c":2},"l":[1]})");
}

TEST(SubDocuments, AttachingMovesOrShares) {
  Value::Map doc;
  Value::Map handle;
  handle.SetU64("k", 1);
  EXPECT_EQ(doc.GetOrAddMap("g", handle), 0);
  handle.SetU64("m", 2);
  EXPECT_EQ(doc.ToJson(), R"({"g":{"k":1,"m":2}})");

  Value::Map moved;
  moved.SetU64("x", 1);
  doc.SetMap("s", moved);
  EXPECT_TRUE(moved.IsEmpty());
  moved.SetU64("y", 1);
  EXPECT_EQ(doc.ToJson(), R"({"g":{"k":1,"m":2},"s":{"x":1}})");

  Value::Map shared;
  shared.SetU64("x", 1);
  doc.SetSharedMap("t", shared);
  shared.SetU64("y", 2);
  Value::Map view;
  EXPECT_EQ(doc.GetMap("t", view), 0);
  EXPECT_TRUE(view.Contains("y"));

  Value::Map element;
  element.SetU64("e", 1);
  doc.AppendSharedMap("l", element);
  element.SetU64("f", 2);
  doc.AppendMap("l", moved);
  Value::Map second;
  EXPECT_EQ(doc.GetMapFromArray("l", 0, second), 0);
  EXPECT_TRUE(second.Contains("f"));
  EXPECT_EQ(doc.GetMapFromArray("l", 2, second), StatusCode::OutOfRange);
  doc.AppendU64("nums", 1);
  EXPECT_EQ(doc.GetMapFromArray("nums", 0, second), StatusCode::InvalidType);
  EXPECT_EQ(doc.GetMapFromArray("none", 0, second), StatusCode::NotFound);
  EXPECT_EQ(doc.GetMap("nums", second), StatusCode::InvalidType);
  EXPECT_EQ(doc.GetOrAddMap("nums", second), StatusCode::InvalidType);
}

TEST(SubDocuments, StoredEmptyMapStaysALiveView) {
  Value::Map doc;
  doc.Set("m", std::make_shared<Value::Map>());
  Value::Map view;
  ASSERT_EQ(doc.GetMap("m", view), 0);
  view.SetU64("later", 1);
  EXPECT_EQ(doc.ToJson(), R"({"m":{"later":1}})");
}
