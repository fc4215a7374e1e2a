#include <gtest/gtest.h>

#include "Entry.h"

TEST(EntryPath, GettersByKind) {
  Value::Map doc;
  ASSERT_EQ(
      doc.ParseJson(R"({"Zivededi":{"metrics":{"cpu":{"pct":12.5}}},)"
                    R"("s":{"pid":4294967295,"big":4294967296,"on":true,"l":[3,{"k":"v"}]}})"),
      0);
  uint32_t pid = 0;
  EXPECT_EQ(Entry::GetU32AtPath(doc, "s.pid", pid), 0);
  EXPECT_EQ(pid, 4294967295u);
  uint32_t untouched = 1;
  EXPECT_EQ(Entry::GetU32AtPath(doc, "s.big", untouched), StatusCode::InvalidType);
  EXPECT_EQ(untouched, 1u);
  uint64_t big = 0;
  EXPECT_EQ(Entry::GetU64AtPath(doc, "s.big", big), 0);
  EXPECT_EQ(big, 4294967296u);
  EXPECT_EQ(Entry::GetU32AtPath(doc, "s.l[0]", pid), 0);
  EXPECT_EQ(pid, 3u);
  bool on = false;
  EXPECT_EQ(Entry::GetBoolAtPath(doc, "s.on", on), 0);
  EXPECT_TRUE(on);
  EXPECT_EQ(Entry::GetBoolAtPath(doc, "s.l[0]", on), StatusCode::InvalidType);
  double pct = 0;
  EXPECT_EQ(Entry::GetDoubleAtPath(doc, "Zivededi.metrics.cpu.pct", pct), 0);
  EXPECT_EQ(pct, 12.5);
  EXPECT_EQ(Entry::GetDoubleAtPath(doc, "Zivededi.metrics.none", pct), StatusCode::NotFound);
  std::string text;
  EXPECT_EQ(Entry::GetStringAtPath(doc, "s.big", text), 0);
  EXPECT_EQ(text, "4294967296");
  EXPECT_EQ(Entry::GetStringAtPath(doc, "s.l[1].k", text), 0);
  EXPECT_EQ(text, "v");
  EXPECT_EQ(Entry::GetStringAtPath(doc, "Zivededi", text), StatusCode::InvalidType);
  EXPECT_EQ(Entry::GetStringAtPath(doc, "s.l[2]", text), StatusCode::OutOfRange);
  EXPECT_EQ(Entry::GetStringAtPath(doc, "s.on[0]", text), StatusCode::InvalidType);

  Value::Map metrics;
  ASSERT_EQ(Entry::GetMapAtPath(doc, "Zivededi.metrics", metrics), 0);
  metrics.SetU64("seen", 1);
  EXPECT_EQ(Entry::GetU64AtPath(doc, "Zivededi.metrics.seen", big), 0);
  Value::Map element;
  EXPECT_EQ(Entry::GetMapAtPath(doc, "s.l[1]", element), 0);
  EXPECT_TRUE(element.Contains("k"));
}
