#include "UnicodeString.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Raw(const UnicodeString& s) {
  const void* data = nullptr;
  size_t length = 0;
  EXPECT_EQ(s.GetRawData(&data, &length), 0);
  const auto* p = static_cast<const uint8_t*>(data);
  return Bytes(p, p + length);
}

UnicodeString In(uint8_t encoding, const char* utf8) {
  UnicodeString s(utf8);
  EXPECT_EQ(s.ConvertTo(encoding), 0);
  return s;
}

TEST(UnicodeStringTest, ConstructionAndQueries) {
  UnicodeString unset;
  EXPECT_EQ(unset.GetEncoding(), UnicodeString::Unset);
  EXPECT_TRUE(unset.IsEmpty());
  EXPECT_EQ(unset.GetLength(), 0u);
  EXPECT_STREQ(unset.GetUtf8(false), "");
  EXPECT_EQ(UnicodeString(static_cast<const char*>(nullptr)).GetEncoding(), UnicodeString::Unset);

  const UnicodeString cut(std::string("ab\0cd", 5));
  EXPECT_EQ(cut.GetEncoding(), UnicodeString::UTF8);
  EXPECT_EQ(cut.GetLength(), 2u);

  const UnicodeString empty("");
  EXPECT_EQ(empty.GetEncoding(), UnicodeString::UTF8);
  EXPECT_TRUE(empty.IsEmpty());

  UnicodeString formatted;
  EXPECT_EQ(formatted.Format("%s-%d", "x", 7), 0);
  EXPECT_STREQ(formatted.GetUtf8(false), "x-7");
  EXPECT_EQ(formatted.Format(nullptr), StatusCode::InvalidParameter);

  for (uint8_t tag = 0; tag <= 5; ++tag) {
    EXPECT_EQ(UnicodeString::CodeUnitSize(tag), tag >= 4 ? 4u : tag >= 2 ? 2u : 1u);
  }
  EXPECT_EQ(UnicodeString::CodeUnitSize(6), 1u);
}

TEST(UnicodeStringTest, ConversionRoundTrips) {
  const char* text = "h\xc3\xa9llo \xf0\x9f\x98\x80!";  // héllo 😀!
  struct Case {
    uint8_t encoding;
    Bytes raw;
  } cases[] = {
      {UnicodeString::UTF16LE, {'h', 0, 0xE9, 0, 'l', 0, 'l', 0, 'o', 0, ' ', 0, 0x3D, 0xD8, 0x00,
                                0xDE, '!', 0}},
      {UnicodeString::UTF16BE, {0, 'h', 0, 0xE9, 0, 'l', 0, 'l', 0, 'o', 0, ' ', 0xD8, 0x3D, 0xDE,
                                0x00, 0, '!'}},
      {UnicodeString::UTF32LE, {'h', 0, 0, 0, 0xE9, 0, 0, 0, 'l', 0, 0, 0, 'l', 0, 0, 0, 'o', 0, 0,
                                0, ' ', 0, 0, 0, 0x00, 0xF6, 0x01, 0, '!', 0, 0, 0}},
      {UnicodeString::UTF32BE, {0, 0, 0, 'h', 0, 0, 0, 0xE9, 0, 0, 0, 'l', 0, 0, 0, 'l', 0, 0, 0,
                                'o', 0, 0, 0, ' ', 0, 0x01, 0xF6, 0x00, 0, 0, 0, '!'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.encoding));
    UnicodeString s(text);
    ASSERT_EQ(s.ConvertTo(c.encoding), 0);
    EXPECT_EQ(s.GetEncoding(), c.encoding);
    EXPECT_EQ(Raw(s), c.raw);
    EXPECT_EQ(s.GetLength(), c.raw.size() / UnicodeString::CodeUnitSize(c.encoding));
    EXPECT_STREQ(s.GetUtf8(false), text);
    size_t length = 0;
    s.GetUtf8(false, &length);
    EXPECT_EQ(length, strlen(text));
    // Every other encoding converts from this one directly.
    for (uint8_t next = 1; next <= 5; ++next) {
      UnicodeString copy(s);
      ASSERT_EQ(copy.ConvertTo(next), 0);
      EXPECT_STREQ(copy.GetUtf8(false), text);
    }
    ASSERT_EQ(s.ConvertTo(UnicodeString::UTF8), 0);
    EXPECT_STREQ(s.GetUtf8(false), text);
  }
  UnicodeString unset;
  EXPECT_EQ(unset.ConvertTo(UnicodeString::UTF16LE), 0);
  EXPECT_EQ(unset.GetEncoding(), UnicodeString::UTF16LE);
  LogCapture log({LogError});
  UnicodeString s("x");
  EXPECT_EQ(s.ConvertTo(9), StatusCode::UnexpectedFailure);
  EXPECT_EQ(log.Count("dest encoding 9"), 1u);
  EXPECT_EQ(s.GetEncoding(), UnicodeString::UTF8);
}

TEST(UnicodeStringTest, StrictFailsAndLenientRepairs) {
  LogCapture log({LogWarning});
  UnicodeString s(std::string("a\xff" "b"));
  EXPECT_EQ(s.ConvertEncoding(UnicodeString::UTF16LE, false), StatusCode::ConversionFailure);
  EXPECT_EQ(s.GetEncoding(), UnicodeString::UTF8);
  EXPECT_EQ(Raw(s), (Bytes{'a', 0xFF, 'b'}));
  EXPECT_EQ(log.Count("Conversion had errors!"), 0u);

  int hadErrors = 0;
  EXPECT_EQ(s.ConvertEncoding(UnicodeString::UTF16LE, true, &hadErrors), 0);
  EXPECT_EQ(Raw(s), (Bytes{'a', 0, 0xFD, 0xFF, 'b', 0}));
  EXPECT_EQ(hadErrors, 1);
  EXPECT_EQ(log.Count("Conversion had errors!"), 1u);

  struct Case {
    uint8_t encoding;
    Bytes raw;
    const char* lenient;
  } cases[] = {
      // A lone surrogate, a reversed pair, and a trailing half unit.
      {UnicodeString::UTF16LE, {0x00, 0xD8, 'a', 0}, "\xef\xbf\xbd" "a"},
      {UnicodeString::UTF16BE, {0xDC, 0x00, 0xD8, 0x3D}, "\xef\xbf\xbd\xef\xbf\xbd"},
      {UnicodeString::UTF16LE, {'a', 0, 'b'}, "a\xef\xbf\xbd"},
      // UTF-32 values that UTF-8 cannot hold.
      {UnicodeString::UTF32LE, {0x00, 0xD8, 0, 0, 0, 0, 0x11, 0}, "\xef\xbf\xbd\xef\xbf\xbd"},
      // Overlong UTF-8.
      {UnicodeString::UTF8, {0xC0, 0x80, 'x'}, "\xef\xbf\xbd\xef\xbf\xbdx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.raw));
    UnicodeString t;
    ASSERT_EQ(t.AssignRaw(c.encoding, c.raw.data(), c.raw.size()), 0);
    const uint8_t target = c.encoding == UnicodeString::UTF8 ? UnicodeString::UTF16LE
                                                             : UnicodeString::UTF8;
    UnicodeString strict(t);
    EXPECT_EQ(strict.ConvertTo(target), StatusCode::ConversionFailure);
    // A UTF-8 text is its own UTF-8 view, so its repair shows after a round through UTF-16.
    ASSERT_EQ(t.ConvertEncoding(target, true), 0);
    EXPECT_STREQ(t.GetUtf8(false), c.lenient);
  }
}

TEST(UnicodeStringTest, ViewsAreCachedAndStable) {
  UnicodeString bad;
  const Bytes raw = {'a', 0xFF};
  ASSERT_EQ(bad.AssignRaw(UnicodeString::UTF8, raw.data(), raw.size()), 0);
  EXPECT_EQ(bad.GetUtf32(false)[0], 0u);
  const uint32_t* lenient = bad.GetUtf32(true);
  EXPECT_EQ(lenient[0], 'a');
  EXPECT_EQ(lenient[1], 0xFFFDu);
  EXPECT_EQ(lenient[2], 0u);
  // The repaired view is made once: a pointer handed out earlier stays valid and unchanged.
  EXPECT_EQ(bad.GetUtf32(true), lenient);
  EXPECT_EQ(bad.GetUtf32(false)[0], 0u);
  EXPECT_EQ(lenient[1], 0xFFFDu);

  UnicodeString good = In(UnicodeString::UTF16BE, "shared text");
  const char* first = good.GetUtf8(false);
  std::vector<const char*> seen(8);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < seen.size(); ++i)
    readers.emplace_back([&, i] { seen[i] = good.GetUtf8(i % 2 == 0); });
  for (auto& t : readers) t.join();
  for (const char* p : seen) EXPECT_EQ(p, first);
  EXPECT_STREQ(first, "shared text");

  // A change drops the views.
  ASSERT_EQ(good.Append(UnicodeString("!")), 0);
  EXPECT_STREQ(good.GetUtf8(false), "shared text!");
}

TEST(UnicodeStringTest, CompareModes) {
  struct Case {
    UnicodeString a;
    UnicodeString b;
    int ignoreCase;
    int exact;
  } cases[] = {
      {UnicodeString("Abc"), In(UnicodeString::UTF16LE, "aBC"), 0, -1},
      {UnicodeString("ab"), UnicodeString("abc"), -1, -1},
      {UnicodeString("abd"), UnicodeString("abc"), 1, 1},
      {UnicodeString(), UnicodeString(), 0, 0},
      {UnicodeString(), UnicodeString("x"), -1, -1},
      {UnicodeString("same"), UnicodeString("same"), 0, 0},
      // Equal texts compare equal whatever their encoding.
      {In(UnicodeString::UTF16LE, "Hello"), UnicodeString("hELLO"), 0, -1},
      {In(UnicodeString::UTF32BE, "Hello"), In(UnicodeString::UTF16BE, "hello"), 0, -1},
      {In(UnicodeString::UTF32LE, "abc"), UnicodeString("ABC"), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b.GetUtf8(true));
    EXPECT_EQ(UnicodeString::Compare(c.a, c.b, UnicodeString::IgnoreCase), c.ignoreCase);
    EXPECT_EQ(UnicodeString::Compare(c.a, c.b, UnicodeString::Exact), c.exact);
  }
  EXPECT_TRUE(UnicodeString("--Log").EqualsIgnoreCase(UnicodeString("--log")));
  EXPECT_TRUE(UnicodeString("a") < UnicodeString("b"));
}

TEST(UnicodeStringTest, CharacterWalkAndCodeUnits) {
  LogCapture log({LogWarning});
  UnicodeString s("h\xc3\xa9y");
  struct Step {
    size_t index;
    uint32_t value;
    size_t offset;
  } steps[] = {{0, 'h', 0}, {1, 0xE9, 1}, {2, 'y', 3}};
  for (const auto& step : steps) {
    uint32_t value = 0;
    const uint8_t* position = nullptr;
    bool flag = true;
    ASSERT_EQ(s.GetValueAt(step.index, UnicodeString::Character, &value, &position, &flag), 0);
    EXPECT_EQ(value, step.value);
    EXPECT_FALSE(flag);
    const void* base = nullptr;
    size_t length = 0;
    ASSERT_EQ(s.GetRawData(&base, &length), 0);
    EXPECT_EQ(position, static_cast<const uint8_t*>(base) + step.offset);
  }
  EXPECT_EQ(log.Count("Non-linear value access (performance risk)"), 0u);
  uint32_t value = 0;
  const uint8_t* position = nullptr;
  bool flag = false;
  ASSERT_EQ(s.GetValueAt(1, UnicodeString::Character, &value, &position, &flag), 0);
  EXPECT_EQ(value, 0xE9u);
  EXPECT_EQ(log.Count("Non-linear value access (performance risk)"), 1u);

  position = nullptr;
  ASSERT_EQ(s.GetValueAt(3, UnicodeString::Character, &value, &position, &flag), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(flag);
  position = nullptr;
  EXPECT_EQ(s.GetValueAt(4, UnicodeString::Character, &value, &position, &flag),
            StatusCode::OutOfRange);
  position = reinterpret_cast<const uint8_t*>("set");
  EXPECT_EQ(s.GetValueAt(1, UnicodeString::Character, &value, &position, &flag),
            StatusCode::InvalidParameter);

  position = nullptr;
  ASSERT_EQ(s.GetValueAt(4, UnicodeString::CodeUnit, &value, &position, &flag), 0);
  EXPECT_TRUE(flag);
  position = nullptr;
  ASSERT_EQ(s.GetValueAt(1, UnicodeString::CodeUnit, &value, &position, &flag), 0);
  EXPECT_EQ(value, 0xC3u);
  EXPECT_FALSE(flag);
  position = nullptr;
  EXPECT_EQ(s.GetValueAt(5, UnicodeString::CodeUnit, &value, &position, &flag),
            StatusCode::OutOfRange);

  UnicodeString be = In(UnicodeString::UTF16BE, "\xf0\x9f\x98\x80z");
  position = nullptr;
  ASSERT_EQ(be.GetValueAt(1, UnicodeString::Character, &value, &position, &flag), 0);
  EXPECT_EQ(value, 'z');
  position = nullptr;
  ASSERT_EQ(be.GetValueAt(0, UnicodeString::CodeUnit, &value, &position, &flag), 0);
  EXPECT_EQ(value, 0xD83Du);

  // A unit that does not decode is one character.
  UnicodeString bad;
  const Bytes raw = {0x00, 0xDC, 'q', 0};
  ASSERT_EQ(bad.AssignRaw(UnicodeString::UTF16LE, raw.data(), raw.size()), 0);
  position = nullptr;
  ASSERT_EQ(bad.GetValueAt(0, UnicodeString::Character, &value, &position, &flag), 0);
  EXPECT_EQ(value, 0xFFFDu);
  EXPECT_TRUE(flag);
  position = nullptr;
  ASSERT_EQ(bad.GetValueAt(1, UnicodeString::Character, &value, &position, &flag), 0);
  EXPECT_EQ(value, 'q');
  EXPECT_FALSE(flag);

  UnicodeString unset;
  position = nullptr;
  EXPECT_EQ(unset.GetValueAt(0, UnicodeString::CodeUnit, &value, &position, &flag),
            StatusCode::UnexpectedFailure);
}

TEST(UnicodeStringTest, AppendInsertReplace) {
  UnicodeString target;
  ASSERT_EQ(target.Append(In(UnicodeString::UTF16LE, "ab")), 0);
  EXPECT_EQ(target.GetEncoding(), UnicodeString::UTF16LE);
  EXPECT_EQ(Raw(target), (Bytes{'a', 0, 'b', 0}));

  UnicodeString utf8("x");
  ASSERT_EQ(utf8.Append(In(UnicodeString::UTF16LE, "\xc3\xa9")), 0);
  EXPECT_STREQ(utf8.GetUtf8(false), "x\xc3\xa9");
  ASSERT_EQ(utf8.Append(utf8), 0);
  EXPECT_STREQ(utf8.GetUtf8(false), "x\xc3\xa9x\xc3\xa9");

  UnicodeString words("h\xc3\xa9llo world");
  ASSERT_EQ(words.Insert(1, UnicodeString("-"), UnicodeString::Character), 0);
  ASSERT_EQ(words.Insert(3, UnicodeString("+"), UnicodeString::Character), 0);
  EXPECT_STREQ(words.GetUtf8(false), "h-\xc3\xa9+llo world");
  EXPECT_EQ(words.Insert(99, UnicodeString("!"), UnicodeString::Character), StatusCode::OutOfRange);
  EXPECT_STREQ(words.GetUtf8(false), "h-\xc3\xa9+llo world");

  UnicodeString hello("hello world");
  hello.Replace(0, 5, UnicodeString("bye"));
  EXPECT_STREQ(hello.GetUtf8(false), "bye world");
  hello.Replace(4, 5, UnicodeString("w\xc3\xb6rld!"));
  EXPECT_STREQ(hello.GetUtf8(false), "bye w\xc3\xb6rld!");
  hello.Replace(5, 1, UnicodeString("o"));
  EXPECT_STREQ(hello.GetUtf8(false), "bye world!");
  hello.Replace(20, 1, UnicodeString("z"));
  EXPECT_STREQ(hello.GetUtf8(false), "bye world!");

  UnicodeString wide = In(UnicodeString::UTF32LE, "one two");
  wide.Replace(4, 3, UnicodeString("2"));
  EXPECT_STREQ(wide.GetUtf8(false), "one 2");
}

TEST(UnicodeStringTest, FindIgnoreCaseCountsCharacters) {
  struct Case {
    UnicodeString text;
    UnicodeString needle;
    int64_t index;
  } cases[] = {
      {UnicodeString("h\xc3\xa9llo world"), UnicodeString("WORLD"), 6},
      {UnicodeString("h\xc3\xa9llo world"), UnicodeString(""), 0},
      {UnicodeString("h\xc3\xa9llo world"), UnicodeString("moon"), -1},
      {In(UnicodeString::UTF32LE, "h\xc3\xa9llo world"), UnicodeString("World"), 6},
      {In(UnicodeString::UTF16LE, "h\xc3\xa9llo world"), UnicodeString("LLO"), 2},
      {In(UnicodeString::UTF16BE, "\xf0\x9f\x98\x80 Name"), UnicodeString("name"), 2},
      {UnicodeString(), UnicodeString("x"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needle.GetUtf8(true));
    EXPECT_EQ(c.text.FindIgnoreCase(c.needle), c.index);
  }
}

}  // namespace
