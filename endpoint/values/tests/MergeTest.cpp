#include <gtest/gtest.h>

#include "Value.h"

namespace {

Value::Map Parse(const std::string& json) {
  Value::Map map;
  EXPECT_EQ(map.ParseJson(json), 0) << json;
  return map;
}

int SignOf(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

TEST(MapCopy, CloneAndCopyFromAreDeep) {
  Value::Map source = Parse(R"({"a":{"b":{"c":1}},"l":[{"x":1}],"s":"t"})");
  Value::Ptr clone = source.Clone();
  auto& copy = static_cast<Value::Map&>(*clone);
  EXPECT_EQ(copy.Compare(source), 0);
  copy.SetAtPath("a.b.c", false, uint64_t{2});
  Value::Map element;
  copy.GetMapFromArray("l", 0, element);
  element.SetU64("x", 2);
  EXPECT_EQ(source.ToJson(), R"({"a":{"b":{"c":1}},"l":[{"x":1}],"s":"t"})");

  Value::Map target = Parse(R"({"old":1})");
  Value::Map other = target.Share();
  EXPECT_EQ(target.CopyFrom(source), 0);
  EXPECT_EQ(other.ToJson(), source.ToJson());
  target.SetAtPath("a.b.c", false, uint64_t{3});
  uint64_t c = 0;
  source.GetAtPath("a.b.c", c);
  EXPECT_EQ(c, 1u);

  // Copying a map onto a handle of itself keeps its content.
  EXPECT_EQ(target.CopyFrom(other), 0);
  EXPECT_TRUE(other.Contains("a"));

  Value::Map empty;
  Value::Ptr emptyClone = empty.Clone();
  EXPECT_TRUE(static_cast<Value::Map&>(*emptyClone).IsEmpty());
  EXPECT_FALSE(static_cast<Value::Map&>(*emptyClone).SharesWith(empty));
}

// The values are the source's own, the entry table is not: keys set or removed on either map
// stay out of the other.
TEST(MapCopy, ShareValuesOfSharesValuesNotEntries) {
  Value::Map source = Parse(R"({"a":{"b":1},"l":[1],"s":"t"})");
  Value::Map target = Parse(R"({"old":1,"s":"u"})");
  Value::Map handle = target.Share();
  EXPECT_EQ(target.ShareValuesOf(source), 0);
  EXPECT_EQ(handle.ToJson(), R"({"a":{"b":1},"l":[1],"s":"t"})");
  EXPECT_FALSE(target.SharesWith(source));
  for (const char* key : {"a", "l", "s"}) {
    ASSERT_NE(target.Find(key), nullptr) << key;
    EXPECT_EQ(target.Find(key)->get(), source.Find(key)->get()) << key;
  }
  target.SetU64("n", 1);
  target.Remove("s");
  source.SetU64("m", 2);
  EXPECT_EQ(target.ToJson(), R"({"a":{"b":1},"l":[1],"n":1})");
  EXPECT_EQ(source.ToJson(), R"({"a":{"b":1},"l":[1],"m":2,"s":"t"})");

  // Onto a handle of itself the map keeps its content.
  EXPECT_EQ(target.ShareValuesOf(handle), 0);
  EXPECT_EQ(target.ToJson(), R"({"a":{"b":1},"l":[1],"n":1})");
  Value::Map empty;
  EXPECT_EQ(target.ShareValuesOf(empty), 0);
  EXPECT_TRUE(target.IsEmpty());
}

TEST(MapCopy, MergeFillsInWithoutOverwriting) {
  Value::Map source = Parse(R"({"a":1,"b":{"x":1},"l":[1],"n":{"deep":true}})");
  Value::Map target = Parse(R"({"a":2,"b":{"y":2},"l":[2],"n":5})");
  EXPECT_EQ(target.Merge(source), 0);
  EXPECT_EQ(target.ToJson(), R"({"a":2,"b":{"x":1,"y":2},"l":[2],"n":5})");

  Value::Map added = Parse(R"({"a":2,"b":{"y":2},"l":[2]})");
  Value::Map from = Parse(R"({"a":1,"b":{"x":1},"l":[1],"z":{"q":1}})");
  EXPECT_EQ(added.MergeMissing(from), 0);
  EXPECT_EQ(added.ToJson(), R"({"a":2,"b":{"y":2},"l":[2],"z":{"q":1}})");
  // Values taken from the source are copies.
  from.SetAtPath("z.q", false, uint64_t{9});
  EXPECT_EQ(added.ToJson(), R"({"a":2,"b":{"y":2},"l":[2],"z":{"q":1}})");
}

TEST(MapCopy, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true]})", R"({"b":[true],"a":1})", 0},
      {R"({"a":1})", R"({"a":1,"b":2})", -1},
      {R"({"a":1,"b":2})", R"({"a":1})", 1},
      {R"({"a":1})", R"({"b":1})", -1},
      {R"({"b":1})", R"({"a":1})", -1},
      {R"({"a":{"x":1}})", R"({"a":{"x":2}})", -1},
      {R"({"a":"5"})", R"({"a":5})", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignOf(Parse(c.a).Compare(Parse(c.b))), c.expected) << c.a << " vs " << c.b;
  }
  Value::String text("x", false);
  EXPECT_EQ(Parse("{}").Compare(text), 1);
}

TEST(MapCopy, RedactedCopyHidesWholeSubtrees) {
  Value::Map source = Parse(
      R"({"hidden":"h","inner":{"hidden":"t","name":"x"},"list":["s",{"name":"n"}],)"
      R"("port":8080,"password":{"v":"x"},"key":12345,"args":[{"hidden":1},"free"]})");
  auto hide = [](const std::string& key) {
    return key == "hidden" || key == "list" || key == "password" || key == "key";
  };
  auto copy = Value::Map::RedactedCopy(source, hide, "R");
  EXPECT_EQ(copy->ToJson(),
            R"({"args":[{"hidden":"R"},"free"],"hidden":"R","inner":{"hidden":"R","name":"x"},)"
            R"("key":"R","list":"R","password":"R","port":8080})");
  EXPECT_EQ(source.ToJson().find("\"R\""), std::string::npos);

  Value::Vector list;
  list.PushString("a", false);
  list.Push(std::make_shared<Value::U64>(1));
  auto replaced = Value::Vector::RedactedCopy(list, hide, "R", true);
  std::string json;
  replaced->AppendJson(json);
  EXPECT_EQ(json, R"(["R","R"])");
}
