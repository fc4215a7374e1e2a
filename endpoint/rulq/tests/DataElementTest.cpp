#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DataElement.h"
#include "Log.h"
#include "Value.h"

namespace {

std::vector<std::string> Names(const DataElementList& list) {
  std::vector<std::string> names;
  for (const DataElementEntry& entry : list) names.push_back(entry.name);
  return names;
}

DataElementList ListOf(const std::vector<std::string>& names) {
  DataElementList list;
  for (size_t i = 0; i < names.size(); ++i) list.AddUnsigned(names[i], i);
  return list;
}

TEST(SortByName, OrdersByBytesAndKeepsOneEntryPerName) {
  struct Case {
    const char* what;
    std::vector<std::string> input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"upper case before lower case",
       {"os", "name", "Ext", "family"},
       {"Ext", "family", "name", "os"}},
      {"a prefix sorts first", {"ab", "a"}, {"a", "ab"}},
      {"duplicates keep one", {"id", "name", "id"}, {"id", "name"}},
      {"bytes above 0x7f after ascii",
       {"\xc3\xa9t\xc3\xa9", "zone", "@timestamp"},
       {"@timestamp", "zone", "\xc3\xa9t\xc3\xa9"}},
      {"empty", {}, {}},
      {"one entry", {"only"}, {"only"}},
  };
  for (const Case& c : cases) {
    DataElementList source = ListOf(c.input);
    DataElementList destination;
    DataElementList::SortByName(destination, source);
    EXPECT_EQ(Names(destination), c.expected) << c.what;
    EXPECT_TRUE(source.Empty()) << c.what;
  }
}

TEST(SortByName, ValuesTravelWithTheirNames) {
  DataElementList source;
  source.AddString("b", std::string("second"));
  source.AddString("a", std::string("first"));
  DataElementList destination;
  DataElementList::SortByName(destination, source);
  ASSERT_EQ(destination.Size(), 2u);
  EXPECT_EQ(destination[0].value.GetString(), "first");
  EXPECT_EQ(destination[1].value.GetString(), "second");
}

TEST(DataElementList, AddersTakeTheirArgumentsOver) {
  DataElementList nested;
  nested.AddString("os", std::string("x"));
  nested.AddString("Ext", std::string("y"));
  DataElementArray array;
  array.push_back(DataElement::FromString("1.2.3.4"));
  std::string moved = "moved";
  const std::string copied = "copied";

  DataElementList list;
  list.Reserve(4);
  list.AddList("n", nested);
  list.AddArray("ip", array);
  list.AddString("m", std::move(moved));
  list.AddString("c", copied);

  EXPECT_TRUE(nested.Empty());
  EXPECT_TRUE(array.empty());
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(copied, "copied");
  ASSERT_EQ(list.Size(), 4u);
  EXPECT_EQ(list[0].value.GetType(), DataElement::List);
  EXPECT_EQ(Names(list[0].value.GetList()), (std::vector<std::string>{"Ext", "os"}))
      << "an attached list is sorted";
  EXPECT_EQ(list[1].value.GetType(), DataElement::Array);
  EXPECT_EQ(list[1].value.GetArray().size(), 1u);
  EXPECT_EQ(list[2].value.GetString(), "moved");
  EXPECT_EQ(list[3].value.GetString(), "copied");

  DataElement::DestroyElementList(list);
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.Capacity(), 0u);
}

TEST(DataElement, CopiesDeeplyAndMovesLeaveNull) {
  DataElementList inner;
  inner.AddString("name", std::string("wheel"));
  DataElementArray groups;
  groups.push_back(DataElement::FromList(std::move(inner)));
  DataElement original = DataElement::FromArray(std::move(groups));

  DataElement copy(original);
  DataElement moved(std::move(original));
  EXPECT_EQ(original.GetType(), DataElement::Null);
  EXPECT_TRUE(original.GetArray().empty());
  ASSERT_EQ(copy.GetArray().size(), 1u);
  ASSERT_EQ(moved.GetArray().size(), 1u);
  EXPECT_NE(&copy.GetArray()[0].GetList(), &moved.GetArray()[0].GetList());
  EXPECT_EQ(copy.GetArray()[0].GetList()[0].value.GetString(), "wheel");

  DataElement& self = moved;
  moved = std::move(self);
  EXPECT_EQ(moved.GetType(), DataElement::Array) << "a move onto itself does nothing";
  copy = moved;
  EXPECT_EQ(copy.GetArray()[0].GetList()[0].value.GetString(), "wheel");

  // Texts past the small-string room: the one moved from reads empty, whatever room it holds.
  DataElement target = DataElement::FromString(std::string(40, 'a'));
  DataElement source = DataElement::FromString(std::string(50, 'b'));
  target = std::move(source);
  EXPECT_EQ(target.GetString(), std::string(50, 'b'));
  EXPECT_EQ(source.GetType(), DataElement::Null);
  EXPECT_TRUE(source.GetString().empty());
  source = DataElement::FromUnsigned(7);
  EXPECT_EQ(source.GetUnsigned(), 7u);
  EXPECT_TRUE(source.GetString().empty());
}

// Every kind of payload moved and copied onto every other: the target reads what the source
// held, a moved-from source reads empty, and nothing the target held before is left behind.
TEST(DataElement, MovesAndCopiesBetweenEveryKindOfPayload) {
  const auto shared = [] {
    DataElementList list;
    list.AddUnsigned("pid", 7);
    return std::make_shared<const DataElementList>(std::move(list));
  }();
  struct Kind {
    const char* what;
    std::function<DataElement()> make;
    std::function<std::string(const DataElement&)> read;
  };
  const auto text = [](const DataElement& e) { return "text:" + e.GetString(); };
  const auto list = [](const DataElement& e) {
    std::string names = "list:";
    for (const DataElementEntry& entry : e.GetList()) names += entry.name + ",";
    return names;
  };
  const Kind kinds[] = {
      {"null", [] { return DataElement(); }, [](const DataElement&) { return std::string("null"); }},
      {"number", [] { return DataElement::FromUnsigned(42); },
       [](const DataElement& e) { return "number:" + std::to_string(e.GetUnsigned()); }},
      {"short text", [] { return DataElement::FromString("bash"); }, text},
      {"long text", [] { return DataElement::FromString(std::string(70, 'x')); }, text},
      {"list",
       [] {
         DataElementList entries;
         entries.AddString("name", std::string(30, 'n'));
         entries.AddBool("ok", true);
         return DataElement::FromList(std::move(entries));
       },
       list},
      {"shared list", [&shared] { return DataElement::FromSharedList(shared); }, list},
      {"array",
       [] {
         DataElementArray items;
         items.push_back(DataElement::FromString(std::string(40, 'a')));
         items.push_back(DataElement::FromUnsigned(1));
         return DataElement::FromArray(std::move(items));
       },
       [](const DataElement& e) { return "array:" + std::to_string(e.GetArray().size()); }},
  };
  for (const Kind& from : kinds) {
    const std::string expected = from.read(from.make());
    for (const Kind& onto : kinds) {
      const std::string where = std::string(from.what) + " onto " + onto.what;
      DataElement target = onto.make();
      DataElement source = from.make();
      target = std::move(source);
      EXPECT_EQ(from.read(target), expected) << where;
      EXPECT_EQ(target.GetType(), from.make().GetType()) << where;
      EXPECT_EQ(source.GetType(), DataElement::Null) << where;
      EXPECT_TRUE(source.GetString().empty() && source.GetList().Empty() &&
                  source.GetArray().empty() && source.SharedList() == nullptr)
          << where;

      DataElement copied = onto.make();
      const DataElement original = from.make();
      copied = original;
      EXPECT_EQ(from.read(copied), expected) << where;
      EXPECT_EQ(from.read(original), expected) << where << ": the copy left its source as it was";
      EXPECT_EQ(copied.SharedList() != nullptr, original.SharedList() != nullptr) << where;
    }
    DataElement built(from.make());
    DataElement constructed(std::move(built));
    EXPECT_EQ(from.read(constructed), expected) << from.what;
    EXPECT_EQ(built.GetType(), DataElement::Null) << from.what;
  }
  // A copy of a shared list points at the same list; a copy of an owned one at its own.
  const DataElement sharing = DataElement::FromSharedList(shared);
  const DataElement copy(sharing);
  ASSERT_NE(copy.SharedList(), nullptr);
  EXPECT_EQ(copy.SharedList()->get(), shared.get());
  DataElement owned = kinds[4].make();
  const DataElement ownCopy(owned);
  EXPECT_NE(&ownCopy.GetList(), &owned.GetList());
  owned.ShareList();
  ASSERT_NE(owned.SharedList(), nullptr);
  EXPECT_EQ(list(owned), "list:name,ok,");
}

std::vector<std::string> captured;

void Capture(int32_t, const char*, int32_t, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof(text), format, args);
  captured.emplace_back(text);
}

DataElement Array(std::vector<DataElement> elements) {
  return DataElement::FromArray(std::move(elements));
}

DataElement List(std::vector<std::pair<std::string, DataElement>> entries) {
  DataElementList list;
  for (auto& [name, value] : entries) list.Add(name, std::move(value));
  return DataElement::FromList(std::move(list));
}

TEST(WriteToMap, EachTypeInSetAndAppendMode) {
  struct Case {
    const char* what;
    DataElement element;
    const char* set;     // JSON of the map after set mode
    const char* append;  // JSON of the map after append mode
  };
  const Case cases[] = {
      {"null", DataElement(DataElement::Null), R"({"k":null})", R"({"k":[null]})"},
      {"bool", DataElement::FromBool(true), R"({"k":true})", R"({"k":[true]})"},
      {"double", DataElement::FromDouble(1.5), R"({"k":1.5})", R"({"k":[1.5]})"},
      {"signed", DataElement::FromSigned(-3), R"({"k":-3})", R"({"k":[-3]})"},
      {"unsigned", DataElement::FromUnsigned(4294967295u), R"({"k":4294967295})",
       R"({"k":[4294967295]})"},
      {"text", DataElement::FromString("bash"), R"({"k":"bash"})", R"({"k":["bash"]})"},
      {"list", List({{"pid", DataElement::FromUnsigned(7)}}), R"({"k":{"pid":7}})",
       R"({"k":[{"pid":7}]})"},
      {"empty list is left out", DataElement(DataElement::List), "{}", "{}"},
      {"list whose only member is an empty list", List({{"x", DataElement(DataElement::List)}}),
       "{}", "{}"},
      {"empty array is kept", DataElement(DataElement::Array), R"({"k":[]})", R"({"k":[]})"},
      {"arrays in an array are flattened",
       Array({Array({DataElement::FromUnsigned(1), DataElement::FromUnsigned(2)}),
              Array({DataElement::FromUnsigned(3)})}),
       R"({"k":[1,2,3]})", R"({"k":[1,2,3]})"},
      {"lists in an array become maps",
       Array({List({{"id", DataElement::FromUnsigned(0)}}), DataElement(DataElement::List)}),
       R"({"k":[{"id":0}]})", R"({"k":[{"id":0}]})"},
      {"nested empty list omitted beside a value",
       List({{"a", DataElement(DataElement::List)}, {"b", DataElement::FromBool(false)}}),
       R"({"k":{"b":false}})", R"({"k":[{"b":false}]})"},
  };
  for (const Case& c : cases) {
    Value::Map set;
    c.element.WriteToMap("k", set, false);
    EXPECT_EQ(set.ToJson(), c.set) << c.what;
    Value::Map appended;
    c.element.WriteToMap("k", appended, true);
    EXPECT_EQ(appended.ToJson(), c.append) << c.what;
  }
}

TEST(WriteToMap, SetModeReplacesAndAppendModeAddsToAnExistingArray) {
  Value::Map map;
  map.SetString("k", "old");
  DataElement::FromUnsigned(1).WriteToMap("k", map, false);
  EXPECT_EQ(map.ToJson(), R"({"k":1})");
  map.AddVector("a");
  map.AppendString("a", "first");
  DataElement::FromString("second").WriteToMap("a", map, true);
  EXPECT_EQ(map.ToJson(), R"({"a":["first","second"],"k":1})");
}

TEST(WriteToMap, UnknownTypeCodeWritesNothingAndIsLogged) {
  captured.clear();
  Log::AddHandler(LogDebug, Capture);
  Value::Map map;
  DataElement(9).WriteToMap("k", map, false);
  List({{"bad", DataElement(8)}, {"good", DataElement::FromBool(true)}})
      .WriteToMap("t", map, false);
  Log::RemoveHandler(LogDebug, Capture);
  EXPECT_EQ(map.ToJson(), R"({"t":{"good":true}})");
  size_t reports = 0;
  for (const std::string& line : captured) {
    if (line.find("Unknown DataElement type") != std::string::npos) ++reports;
  }
  EXPECT_EQ(reports, 2u);
}

TEST(DataElementLookup, ChildrenByNameAndItemsByPosition) {
  DataElementList source = ListOf({"pid", "ppid", "name"});
  const DataElement list = DataElement::FromList(std::move(source));
  const DataElement* child = nullptr;
  for (const char* missing : {"pi", "pidx", "", "z"})
    EXPECT_FALSE(DataElement::FindChild(list, missing, child)) << missing;
  EXPECT_EQ(child, nullptr);
  ASSERT_TRUE(DataElement::FindChild(list, "ppid", child));
  EXPECT_EQ(child->GetUnsigned(), 1u);
  EXPECT_FALSE(DataElement::FindChild(DataElement(DataElement::List), "a", child));
  EXPECT_FALSE(DataElement::FindChild(DataElement::FromString("pid"), "pid", child));

  std::vector<DataElement> items;
  items.push_back(DataElement::FromUnsigned(7));
  const DataElement array = DataElement::FromArray(std::move(items));
  const DataElement* item = nullptr;
  ASSERT_TRUE(DataElement::GetListItem(array, 0, item));
  EXPECT_EQ(item->GetUnsigned(), 7u);
  EXPECT_FALSE(DataElement::GetListItem(array, 1, item));
  EXPECT_FALSE(DataElement::GetListItem(list, 0, item));
}

// Names that share long prefixes or hold bytes above 0x7f: the lookup's order must be the
// byte order the list is sorted in, or the search passes entries by.
TEST(DataElementLookup, LongAndHighByteNames) {
  const std::vector<std::string> names = {
      "process.", "process.name", "process.namf", "processX", "Zeta", "\xC3\xA4rger", "\xC3\xA4",
      "aaaaaaaa", "aaaaaaaaa", "aaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaab", "\x7f", "\x80" "abcdefgh",
      "abcdefgh\xff", "abcdefgh\x01"};
  DataElementList source;
  for (size_t i = 0; i < names.size(); ++i) source.AddUnsigned(names[i], i);
  const DataElement list = DataElement::FromList(std::move(source));
  for (size_t i = 0; i < names.size(); ++i) {
    const DataElement* child = nullptr;
    ASSERT_TRUE(DataElement::FindChild(list, names[i], child)) << names[i];
    EXPECT_EQ(child->GetUnsigned(), i) << names[i];
  }
  for (const char* missing : {"process.nam", "process.names", "aaaaaaaaaaaaaaaaa", "aaaaaaab",
                              "\xC3\xA4r", "abcdefgh", "abcdefgh\x80", "\x80" "abcdefg"}) {
    const DataElement* child = nullptr;
    EXPECT_FALSE(DataElement::FindChild(list, missing, child)) << missing;
  }
}

// A position is only where the lookup looks first: a wrong or stale one still finds the name,
// and comes back as where the name stands.
TEST(DataElementLookup, PositionIsAHintOnly) {
  DataElementList source = ListOf({"a", "b", "c", "d", "e"});
  const DataElement list = DataElement::FromList(std::move(source));
  struct Case {
    const char* name;
    size_t position;
    bool found;
    size_t after;
  };
  const std::vector<Case> cases = {
      {"c", 2, true, 2},        {"c", 0, true, 2},       {"e", 4, true, 4}, {"a", 4, true, 0},
      {"d", 5, true, 3},        {"b", SIZE_MAX, true, 1}, {"x", 1, false, 1}, {"", 0, false, 0},
  };
  for (const Case& c : cases) {
    size_t position = c.position;
    const DataElement* child = nullptr;
    EXPECT_EQ(DataElement::FindChildNear(list, c.name, position, child), c.found) << c.name;
    EXPECT_EQ(position, c.after) << c.name << " from " << c.position;
    const DataElement* expected = nullptr;
    if (c.found) {
      ASSERT_TRUE(DataElement::FindChild(list, c.name, expected));
      EXPECT_EQ(child, expected) << c.name;
    }
  }
}

TEST(DataElementLookup, ByteSizeCountsOwnedBlocks) {
  uint64_t total = 0;
  DataElement::ByteSize(DataElement::FromUnsigned(1), total);
  EXPECT_EQ(total, 0u);
  const std::string inlineText = "ab";
  DataElement::ByteSize(DataElement::FromString(inlineText), total);
  EXPECT_EQ(total, std::string().capacity());
  total = 0;
  const DataElement longText = DataElement::FromString(std::string(100, 'x'));
  DataElement::ByteSize(longText, total);
  EXPECT_EQ(total, longText.GetString().capacity());

  DataElementList one;
  one.Reserve(1);
  one.AddUnsigned("a", 1);
  const DataElement list = DataElement::FromList(std::move(one));
  total = 0;
  DataElement::ByteSize(list, total);
  EXPECT_EQ(total, list.GetList().Capacity() * sizeof(DataElementEntry) + std::string().capacity());
}

}  // namespace
