#include <gtest/gtest.h>

#include <set>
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

}  // namespace
}  // namespace trovex::tvqapi
