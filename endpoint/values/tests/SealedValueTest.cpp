#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KDS.h"
#include "Value.h"

namespace {

constexpr const char* kSection =
    R"({"inner":{"k":"v","n":1},"list":[{"k":"a"},"b"],"n":1,"text":"shared"})";

Value::Ptr SealedSection() {
  auto section = std::make_shared<Value::Map>();
  EXPECT_EQ(section->ParseJson(kSection), 0);
  Value::Seal(*section);
  return section;
}

// Two documents holding one sealed section, as two alerts of one rule do.
struct Holders {
  Value::Ptr section = SealedSection();
  Value::Map first;
  Value::Map second;
  Holders() {
    first.Set("s", section);
    first.SetString("own", "first");
    second.Set("s", section);
  }
  const Value::Map& Section() const { return static_cast<const Value::Map&>(*section); }
};

std::string SectionOf(const Value::Map& document) {
  Value::Map section;
  if (document.GetMap("s", section) != 0) return "absent";
  return section.ToJson();
}

struct WriteCase {
  const char* name;
  std::function<void(Value::Map& document)> write;
  // The first holder's section afterwards; nullptr where the write stays in a handle.
  const char* after;
};

}  // namespace

// Whatever path a write into a sealed section takes, the other holders and the section itself
// keep what they had; the writing document sees its write.
TEST(SealedValue, WritesStayInTheWritingDocument) {
  const WriteCase cases[] = {
      {"insert",
       [](Value::Map& d) {
         Value::Map s;
         ASSERT_EQ(d.GetOrAddMap("s", s), 0);
         s.SetString("added", "x");
       },
       R"({"added":"x","inner":{"k":"v","n":1},"list":[{"k":"a"},"b"],"n":1,"text":"shared"})"},
      {"replace",
       [](Value::Map& d) {
         Value::Map s;
         ASSERT_EQ(d.GetOrAddMap("s", s), 0);
         s.SetU64("n", 2);
       },
       R"({"inner":{"k":"v","n":1},"list":[{"k":"a"},"b"],"n":2,"text":"shared"})"},
      {"erase",
       [](Value::Map& d) {
         Value::Map s;
         ASSERT_EQ(d.GetOrAddMap("s", s), 0);
         ASSERT_EQ(s.Remove("n"), 0);
       },
       R"({"inner":{"k":"v","n":1},"list":[{"k":"a"},"b"],"text":"shared"})"},
      {"clear",
       [](Value::Map& d) {
         Value::Map s;
         ASSERT_EQ(d.GetOrAddMap("s", s), 0);
         s.Clear();
       },
       "{}"},
      {"copy into",
       [](Value::Map& d) {
         Value::Map s;
         ASSERT_EQ(d.GetOrAddMap("s", s), 0);
         Value::Map other;
         other.SetU64("z", 9);
         s.CopyFrom(other);
       },
       R"({"z":9})"},
      {"nested write",
       [](Value::Map& d) {
         Value::Map s, inner;
         ASSERT_EQ(d.GetOrAddMap("s", s), 0);
         ASSERT_EQ(s.GetOrAddMap("inner", inner), 0);
         inner.SetString("k", "w");
       },
       R"({"inner":{"k":"w","n":1},"list":[{"k":"a"},"b"],"n":1,"text":"shared"})"},
      {"path set, created",
       [](Value::Map& d) { ASSERT_EQ(d.SetAtPath("s.inner.deeper.k", true, "w"), 0); },
       R"({"inner":{"deeper":{"k":"w"},"k":"v","n":1},"list":[{"k":"a"},"b"],"n":1,)"
       R"("text":"shared"})"},
      {"path set, existing",
       [](Value::Map& d) { ASSERT_EQ(d.SetAtPath("s.inner.k", false, "w"), 0); },
       R"({"inner":{"k":"w","n":1},"list":[{"k":"a"},"b"],"n":1,"text":"shared"})"},
      {"path set through a list",
       [](Value::Map& d) { ASSERT_EQ(d.SetAtPath("s.list[0].k", false, "w"), 0); },
       R"({"inner":{"k":"v","n":1},"list":[{"k":"w"},"b"],"n":1,"text":"shared"})"},
      {"path remove",
       [](Value::Map& d) { ASSERT_EQ(d.RemoveAtPath("s.inner.k"), 0); },
       R"({"inner":{"n":1},"list":[{"k":"a"},"b"],"n":1,"text":"shared"})"},
      {"list append",
       [](Value::Map& d) {
         Value::Map s;
         ASSERT_EQ(d.GetOrAddMap("s", s), 0);
         ASSERT_EQ(s.AppendString("list", "c"), 0);
       },
       R"({"inner":{"k":"v","n":1},"list":[{"k":"a"},"b","c"],"n":1,"text":"shared"})"},
      {"list append by path",
       [](Value::Map& d) { ASSERT_EQ(d.SetAtPath("s.list[]", true, "c"), 0); },
       R"({"inner":{"k":"v","n":1},"list":[{"k":"a"},"b","c"],"n":1,"text":"shared"})"},
      {"merge",
       [](Value::Map& d) {
         Value::Map other;
         ASSERT_EQ(other.ParseJson(R"({"s":{"inner":{"m":true}}})"), 0);
         ASSERT_EQ(d.Merge(other), 0);
       },
       R"({"inner":{"k":"v","m":true,"n":1},"list":[{"k":"a"},"b"],"n":1,"text":"shared"})"},
      {"handle from a read",
       [](Value::Map& d) {
         Value::Map s, inner;
         ASSERT_EQ(d.GetMap("s", s), 0);
         s.SetString("added", "x");
         ASSERT_EQ(s.GetOrAddMap("inner", inner), 0);
         inner.SetString("k", "w");
         EXPECT_EQ(s.ToJson(),
                   R"({"added":"x","inner":{"k":"w","n":1},"list":[{"k":"a"},"b"],"n":1,)"
                   R"("text":"shared"})");
       },
       nullptr},
      {"handle from a read, own table",
       [](Value::Map& d) {
         Value::Map s;
         ASSERT_EQ(d.GetMap("s", s), 0);
         s.Items()->Set("added", std::make_shared<Value::Null>());
       },
       nullptr},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Holders holders;
    c.write(holders.first);
    EXPECT_EQ(SectionOf(holders.second), kSection);
    EXPECT_EQ(holders.Section().ToJson(), kSection);
    EXPECT_EQ(SectionOf(holders.first), c.after != nullptr ? c.after : kSection);
    EXPECT_EQ(holders.second.Size(), 1u);
  }
}

// A sealed list held under a key of two documents.
TEST(SealedValue, ListAppendCopiesTheSealedList) {
  auto list = std::make_shared<Value::Vector>();
  list->PushString("a", false);
  Value::Seal(*list);
  Value::Map first, second;
  first.Set("l", list);
  second.Set("l", list);
  ASSERT_EQ(first.AppendU64("l", 7), 0);
  Value::Map element;
  element.SetBool("b", true);
  ASSERT_EQ(first.AppendMap("l", element), 0);
  EXPECT_EQ(first.ToJson(), R"({"l":["a",7,{"b":true}]})");
  EXPECT_EQ(second.ToJson(), R"({"l":["a"]})");
  EXPECT_EQ(list->Size(), 1u);
}

// Moving from a sealed map, as a builder does with a handle it was given, leaves it whole.
TEST(SealedValue, MovingOutLeavesTheSealedMapWhole) {
  Holders holders;
  auto& sealed = static_cast<Value::Map&>(*holders.section);
  Value::Map taken(std::move(sealed));
  Value::Map assigned;
  assigned = std::move(sealed);
  Value::Map target;
  ASSERT_EQ(target.SetMap("moved", sealed), 0);
  ASSERT_EQ(target.AppendMap("list", sealed), 0);
  EXPECT_EQ(holders.Section().ToJson(), kSection);
  EXPECT_EQ(SectionOf(holders.second), kSection);
  EXPECT_EQ(taken.ToJson(), kSection);
  EXPECT_EQ(assigned.ToJson(), kSection);
  // What was moved out is written as a copy too.
  Value::Map moved;
  ASSERT_EQ(target.GetOrAddMap("moved", moved), 0);
  moved.SetU64("n", 5);
  taken.SetU64("n", 6);
  EXPECT_EQ(holders.Section().ToJson(), kSection);
}

// A handle sealed with SealEntries stays writable: its next write goes into its own copy.
TEST(SealedValue, SealedEntriesOfAHandle) {
  Value::Map document;
  ASSERT_EQ(document.ParseJson(kSection), 0);
  document.SealEntries();
  EXPECT_FALSE(document.IsSealed());
  Value::Map other;
  ASSERT_EQ(other.ShareValuesOf(document), 0);
  Value::Map inner;
  ASSERT_EQ(document.GetOrAddMap("inner", inner), 0);
  inner.SetU64("n", 2);
  EXPECT_EQ(other.ToJson(), kSection);
  std::string k;
  EXPECT_EQ(document.GetAtPath("inner.n", k), 0);
  EXPECT_EQ(k, "2");
}

// The envelope's sealed values go into each document shared, not copied.
TEST(SealedValue, StartFromEnvelopeSharesSealedValues) {
  Value::Map envelope;
  ASSERT_EQ(envelope.ParseJson(R"({"event":{"kind":"alert"},"rule":{"id":"r"},"open":{"a":1}})"),
            0);
  Value::Ptr rule = *envelope.Find("rule");
  Value::Seal(*rule);
  Value::Map document;
  KDS::StartFromEnvelope(document, envelope);
  EXPECT_EQ(document.Find("rule")->get(), rule.get());
  EXPECT_NE(document.Find("open")->get(), envelope.Find("open")->get());
}

// A sealed section is read by several threads while one of its holders writes its own copy; the
// ThreadSanitizer build shows any write that reaches the shared section.
TEST(SealedValue, ReadOnSeveralThreadsWhileOneHolderWrites) {
  Holders holders;
  std::vector<std::thread> threads;
  std::vector<int> failures(3, 0);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string k;
        if (holders.second.GetAtPath("s.inner.k", k) != 0 || k != "v" ||
            SectionOf(holders.second) != kSection)
          ++failures[t];
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    Value::Map copy;
    copy.Set("s", holders.section);
    copy.SetAtPath("s.inner.k", false, std::to_string(i));
    copy.SetAtPath("s.list[]", true, "c");
    copy.RemoveAtPath("s.n");
    Value::Map s;
    copy.GetOrAddMap("s", s);
    s.AppendU64("list", 1);
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(3, 0));
}
