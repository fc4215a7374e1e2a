#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "DocumentArena.h"
#include "Value.h"

namespace {

// Texts that take every path of a string setter: empty, plain, escaped, control bytes, invalid
// UTF-8 (repaired, raw bytes kept), and longer than what a document arena copies in.
std::string SomeText(std::mt19937& random) {
  switch (random() % 7) {
    case 0: return "";
    case 1: return "plain";
    case 2: return "quote \" and \\ slash";
    case 3: return std::string("tab\tnew\nline\x01", 14);
    case 4: return "bad \xC3\x28 byte";
    case 5: return std::string(300 + random() % 200, 'x');
    default: return "key-" + std::to_string(random() % 50);
  }
}

// Fills the map by a sequence of setter calls that the seed chooses: the same seed makes the
// same document, whether it is built in an arena or not.
void Build(Value::Map& map, std::mt19937& random, int depth) {
  int steps = 4 + static_cast<int>(random() % 12);
  for (int i = 0; i < steps; ++i) {
    std::string key = "k" + std::to_string(random() % 20);
    switch (random() % 11) {
      case 0: map.SetString(key, SomeText(random)); break;
      case 1: map.SetStringMove(key, SomeText(random)); break;
      case 2: map.AppendString(key, SomeText(random)); break;
      case 3: map.SetU64(key, random()); break;
      case 4: map.SetS64(key, -static_cast<int64_t>(random())); break;
      case 5: map.SetDouble(key, random() / 7.0); break;
      case 6: map.SetBool(key, random() % 2 == 0); break;
      case 7: map.AppendU64(key, random()); break;
      case 8: map.SetNull(key); break;
      default:
        if (depth < 3) {
          Value::Map inner;
          if (random() % 2 == 0) {
            map.GetOrAddMap(key, inner);
            Build(inner, random, depth + 1);
          } else {
            Build(inner, random, depth + 1);
            map.AppendMap(key, inner);
          }
        }
    }
  }
}

TEST(DocumentArenaTest, BuiltInAnArenaWritesTheSameBytes) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 onHeap(seed);
    std::mt19937 inArena(seed);
    Value::Map expected;
    Build(expected, onHeap, 0);
    Value::Map built;
    {
      Value::DocumentArena arena;
      Build(built, inArena, 0);
    }
    ASSERT_EQ(built.ToJson(), expected.ToJson()) << "seed " << seed;
    ASSERT_EQ(built.Compare(expected), 0) << "seed " << seed;
  }
}

TEST(DocumentArenaTest, ValuesOutliveTheArenaAndTheirDocument) {
  Value::Ptr kept;
  Value::Map doc;
  {
    Value::DocumentArena arena;
    doc.SetString("text", "in the arena");
    Value::Map inner;
    doc.GetOrAddMap("inner", inner);
    inner.AppendString("list", "element");
    kept = *doc.Find("text");
  }
  // Written to after the build: the borrowed text becomes the value's own.
  Value::Map inner;
  ASSERT_EQ(doc.GetMapToWrite("inner", inner), 0);
  inner.SetString("later", "added");
  EXPECT_EQ(doc.ToJson(), R"({"inner":{"later":"added","list":["element"]},"text":"in the arena"})");
  auto& text = static_cast<Value::String&>(*kept);
  EXPECT_TRUE(text.IsView());
  text.GetText() += " and changed";
  doc.Clear();
  // The arena is kept by the one value left.
  EXPECT_EQ(text.View(), "in the arena and changed");
}

TEST(DocumentArenaTest, FreedOnAnotherThread) {
  auto doc = std::make_shared<Value::Map>();
  Value::Map expected;
  for (int i = 0; i < 1000; ++i) expected.AppendString("list", std::to_string(i));
  {
    Value::DocumentArena arena;
    for (int i = 0; i < 1000; ++i) doc->AppendString("list", std::to_string(i));
    Value::Seal(*doc);
  }
  std::string written;
  std::thread reader([&written, held = std::move(doc)]() mutable {
    written = held->ToJson();
    held.reset();
  });
  reader.join();
  EXPECT_EQ(written, expected.ToJson());
}

TEST(DocumentArenaTest, OnlyTheOutermostCounts) {
  Value::Map doc;
  {
    Value::DocumentArena outer;
    {
      Value::DocumentArena inner;
      doc.SetString("a", "first");
    }
    // The inner one's end leaves the outer one's arena open.
    doc.SetString("b", "second");
  }
  EXPECT_TRUE(static_cast<const Value::String&>(**doc.Find("a")).IsView());
  EXPECT_TRUE(static_cast<const Value::String&>(**doc.Find("b")).IsView());
  Value::Map plain;
  plain.SetString("c", "heap");
  EXPECT_FALSE(static_cast<const Value::String&>(**plain.Find("c")).IsView());
}

// A cache filled while a document is built must not keep that document's arena.
// A text in an arena is a view of it; on the heap, one under sixteen bytes is held by the value.
TEST(DocumentArenaTest, OutsideMakesValuesOnTheHeapUntilItEnds) {
  Value::Map doc;
  {
    Value::DocumentArena arena;
    doc.SetString("a", "in the arena");
    {
      Value::DocumentArena::Outside onHeap;
      doc.SetString("b", "kept elsewhere");
      {
        // One opened meanwhile is the outermost and ends with its own scope.
        Value::DocumentArena another;
        doc.SetString("c", "in another arena");
      }
      doc.SetString("d", "heap again");
    }
    doc.SetString("e", "back in the arena");
  }
  doc.SetString("f", "no arena open");
  const struct {
    const char* key;
    bool inArena;
  } cases[] = {{"a", true}, {"b", false}, {"c", true}, {"d", false}, {"e", true}, {"f", false}};
  for (const auto& c : cases) {
    const Value::Ptr* value = doc.Find(c.key);
    ASSERT_NE(value, nullptr) << c.key;
    EXPECT_EQ(static_cast<const Value::String&>(**value).IsView(), c.inArena) << c.key;
  }
}

}  // namespace
