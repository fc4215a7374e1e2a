#include <gtest/gtest.h>

#include <set>

#include "Buffer.h"
#include "Value.h"

// Text that is not valid UTF-8 is repaired under its key, and its bytes kept beside it.
TEST(RawValues, SetKeepsTheRawBytesBesideTheRepairedText) {
  Value::Map doc;
  ASSERT_EQ(doc.SetString("name", std::string("a\xff" "b")), 0);
  EXPECT_EQ(doc.ToJson(),
            R"({"name":"a\\xffb","name_raw_value":{"encoding":"UTF8","value":"Yf9i"}})");

  std::string moved = "\xc3(";
  ASSERT_EQ(doc.SetStringMove("m", std::move(moved)), 0);
  EXPECT_TRUE(moved.empty());
  std::string text;
  doc.GetString("m", text);
  EXPECT_EQ(text, "\\xc3(");
  std::string raw;
  EXPECT_EQ(doc.GetAtPath("m_raw_value.value", raw), 0);
  EXPECT_EQ(raw, "wyg=");
}

TEST(RawValues, AppendsKeepARecordPerRepairedElement) {
  Value::Map doc;
  doc.AppendString("args", "ok");
  doc.AppendString("args", "\xc3\x28");
  doc.AppendStringMove("args", "z");
  doc.AppendString("args", "\xff");
  EXPECT_EQ(doc.ToJson(),
            R"({"args":["ok","\\xc3(","z","\\xff"],"args_raw_value":[)"
            R"({"encoding":"UTF8","raw_value_for_index":1,"value":"wyg="},)"
            R"({"encoding":"UTF8","raw_value_for_index":3,"value":"/w=="}]})");

  Value::Map bad;
  bad.SetU64("k_raw_value", 1);
  Buffer bytes("x");
  EXPECT_EQ(bad.AppendEncodedRaw("k", "x", bytes), StatusCode::InvalidType);
  EXPECT_EQ(bad.ToJson(), R"({"k":[],"k_raw_value":1})");
}

TEST(RawValues, ParsedTextWithInvalidBytesCannotOccur) {
  Value::Map doc;
  EXPECT_EQ(doc.ParseJson("{\"a\":\"\xff\"}"), StatusCode::InvalidInput);
}

TEST(RawValues, StringVectors) {
  Value::Map doc;
  ASSERT_EQ(doc.SetStringVector("l", {"a", "\xff", "c"}), 0);
  EXPECT_EQ(doc.ToJson(), R"({"l":["a","\\xff","c"],"l_raw_value":[)"
                          R"({"encoding":"UTF8","raw_value_for_index":1,"value":"/w=="}]})");
  ASSERT_EQ(doc.SetStringVector("l", {}), 0);
  EXPECT_EQ(doc.ToJson(), R"({"l":[],"l_raw_value":[]})");

  doc.SetStringVector("l", {"x", "y"});
  doc.AppendU64("l", 5);
  std::vector<std::string> texts = {"kept"};
  EXPECT_EQ(doc.GetStringVector("l", texts), 0);
  EXPECT_EQ(texts, (std::vector<std::string>{"kept", "x", "y", "5"}));
  doc.AppendNull("l");
  texts.clear();
  EXPECT_EQ(doc.GetStringVector("l", texts), StatusCode::InvalidType);
  EXPECT_EQ(texts.size(), 3u);
  EXPECT_EQ(doc.GetStringVector("absent", texts), StatusCode::NotFound);
  doc.SetU64("n", 1);
  EXPECT_EQ(doc.GetStringVector("n", texts), StatusCode::InvalidType);
  EXPECT_EQ(doc.SetStringVector("n", {"a"}), StatusCode::InvalidType);

  Value::Map cats;
  for (const char* c : {"b", "a", "b"}) cats.AppendString("category", c);
  std::set<std::string> set = {"z"};
  cats.CollectStringSet("category", set);
  EXPECT_EQ(set, (std::set<std::string>{"a", "b", "z"}));
  cats.CollectStringSet("absent", set);
  EXPECT_EQ(set.size(), 3u);
}
