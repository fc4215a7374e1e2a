#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "ListedTable.h"
#include "Tvqapi.h"

// The generated table against the listed one: every built entry at its listed place, in order,
// each once; every listed function built or pending, and no pending one built.
namespace trovex::tvqapi {
namespace {

TEST(ApiTableTest, BuiltEntriesStandWhereTheTableListsThem) {
  std::vector<std::string> listed;
  for (const auto& ns : testing::ListedTable()) {
    for (const char* f : ns.functions) listed.push_back(std::string(ns.name).empty() ? f : std::string(ns.name) + "." + f);
  }
  std::set<std::string> built;
  size_t next = 0;
  for (const auto& place : Places()) {
    std::string name = std::string(place.ns).empty() ? place.field : std::string(place.ns) + "." + place.field;
    EXPECT_TRUE(built.insert(name).second) << name << " twice";
    size_t at = next;
    while (at < listed.size() && listed[at] != name) ++at;
    ASSERT_LT(at, listed.size()) << name << " is not listed, or stands out of order";
    next = at + 1;
  }
  std::set<std::string> pending(testing::PendingFunctions().begin(), testing::PendingFunctions().end());
  for (const auto& name : pending) EXPECT_FALSE(built.count(name)) << name << " is built: take it off the pending list";
  for (const auto& name : listed) EXPECT_TRUE(built.count(name) || pending.count(name)) << name << " is neither built nor pending";
  EXPECT_EQ(built.size() + pending.size(), listed.size());

  API api = New(nullptr);
  EXPECT_TRUE(api.Remote);
  size_t remote = 0;
  for (const auto& ns : testing::ListedTable()) {
    if (std::string(ns.name) == "Remote") remote = ns.functions.size();
  }
  EXPECT_EQ(remote, 0u);
}

// The group Parts list their own places again; the table's lists must agree with each of them.
TEST(ApiTableTest, TableListsAgreeWithTheGroupLists) {
  std::ifstream in(std::filesystem::path(NORVANE_TEST_DATA_DIR) / "lists" / "group-lists.txt");
  ASSERT_TRUE(in) << "group-lists.txt";
  size_t checked = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string source, place, scope;
    words >> source >> place >> scope;
    std::vector<std::string> names;
    for (std::string w; words >> w;) names.push_back(w);
    const testing::ListedNamespace* listed = nullptr;
    for (const auto& ns : testing::ListedTable()) {
      if (std::string(ns.name) == (place == "API" ? "" : place)) listed = &ns;
    }
    ASSERT_TRUE(listed) << source << ": no listed namespace " << place;
    std::vector<std::string> table(listed->functions.begin(), listed->functions.end());
    if (scope == "all") {
      EXPECT_EQ(table, names) << source << " " << place;
    } else {
      size_t at = 0;
      for (const auto& name : names) {
        while (at < table.size() && table[at] != name) ++at;
        EXPECT_LT(at, table.size()) << source << " " << place << ": " << name << " missing or out of order";
        if (at < table.size()) ++at;
      }
    }
    ++checked;
  }
  EXPECT_GE(checked, 20u);
}

}  // namespace
}  // namespace trovex::tvqapi
