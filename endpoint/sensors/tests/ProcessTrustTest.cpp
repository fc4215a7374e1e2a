// Trust lists: the executable paths of the user list and the pids that match them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EventSources.h"
#include "FilterList.h"
#include "ProcessTrust.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

// A trust-list document with one path per entry; an empty path leaves the value out.
Value::Map ListOf(const std::vector<std::string>& paths) {
  std::string text = R"({"entries":[)";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) text += ",";
    text += paths[i].empty() ? R"({"entries":[{"field":"x"}]})"
                             : R"({"entries":[{"value":")" + paths[i] + R"("}]})";
  }
  text += "]}";
  Value::Map map;
  EXPECT_EQ(map.ParseJson(text, false), StatusCode::Success);
  return map;
}

std::vector<std::string> Paths(size_t count) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) paths.push_back("/opt/app" + std::to_string(i));
  return paths;
}

std::vector<std::string> Stored() {
  EventSources& s = EventSources::Instance();
  ScopedLock hold(s.trustedPathsLock);
  return s.trustedPaths;
}

void StorePaths(const std::vector<std::string>& paths) {
  EventSources& s = EventSources::Instance();
  ScopedLock hold(s.trustedPathsLock);
  s.trustedPaths = paths;
}

TEST(LinuxTrustedApps, AMalformedListKeepsThePathsStoredBefore) {
  const std::vector<std::string> before = {"/usr/bin/before"};
  std::vector<std::string> badThird = {"/a", "/b", "", "/d"};
  const struct {
    const char* name;
    Value::Map document;
    std::vector<std::string> stored;
  } cases[] = {
      {"500 entries", ListOf(Paths(500)), Paths(500)},
      {"501 entries", ListOf(Paths(501)), before},
      {"third entry without a value", ListOf(badThird), before},
      {"no entries list", Value::Map(), before},
      {"two entries", ListOf({"/usr/bin/tool", "/bin/sh"}), {"/usr/bin/tool", "/bin/sh"}},
      {"empty list", ListOf({}), {}},
  };
  for (const auto& c : cases) {
    StorePaths(before);
    SetLinuxTrustedApps(c.document);
    EXPECT_EQ(Stored(), c.stored) << c.name;
  }
  RemoveProcessTrustJob();
}

TEST(LinuxTrustedApps, AnEmptyListWithNothingStoredRegistersNoJob) {
  StorePaths({});
  LogCapture log;
  SetLinuxTrustedApps(ListOf({}));
  EXPECT_EQ(log.Count("Failed to initialize Linux trusted apps"), 0u);
  EXPECT_FALSE(EventSources::Instance().trustJobRegistered);
  // Without the service's Cron the paths are still taken, and the failure is logged.
  SetLinuxTrustedApps(ListOf({"/bin/true"}));
  EXPECT_EQ(log.Count("Failed to initialize Linux trusted apps"), 1u);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"/bin/true"}));
  StorePaths({});
}

TEST(TrustedPids, ExecutablesMatchAsPathsElementByElement) {
  using Processes = std::vector<std::pair<uint32_t, std::string>>;
  const struct {
    const char* name;
    std::vector<std::string> paths;
    Processes processes;
    std::vector<uint32_t> pids;
  } cases[] = {
      {"two processes of one executable", {"/usr/bin/tool"},
       {{10, "/usr/bin/tool"}, {11, "/bin/sh"}, {12, "/usr/bin/tool"}}, {10, 12}},
      {"doubled separator", {"/usr//bin/tool"}, {{20, "/usr/bin/tool"}}, {20}},
      {"a link is not resolved", {"/bin/tool-link"}, {{21, "/usr/bin/tool"}}, {}},
      {"a prefix is no match", {"/usr/bin"}, {{22, "/usr/bin/tool"}}, {}},
      {"one id for two equal paths", {"/bin/a", "/bin//a"}, {{23, "/bin/a"}}, {23}},
      {"deleted executable", {"/bin/a"}, {{24, "/bin/a (deleted)"}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> pids = {999};
    EXPECT_TRUE(MatchTrustedPids(c.processes, c.paths, pids)) << c.name;
    EXPECT_EQ(pids, c.pids) << c.name;
  }
}

TEST(TrustedPids, AtMost512MatchesAreSent) {
  for (const auto& [count, fits] : {std::pair{512u, true}, std::pair{513u, false}}) {
    std::vector<std::pair<uint32_t, std::string>> processes;
    for (uint32_t i = 0; i < count; ++i) processes.emplace_back(1000 + i, "/bin/worker");
    processes.emplace_back(5, "/bin/other");
    std::vector<uint32_t> pids;
    EXPECT_EQ(MatchTrustedPids(processes, {"/bin/worker"}, pids), fits) << count;
    if (fits) {
      EXPECT_EQ(pids.size(), 512u);
    }
  }
}

TEST(TrustLists, SetListsLoadsThroughTheFilterListLoader) {
  Value::Map user = ListOf({"/usr/bin/trusted"});
  Value::Map global = ListOf({"/usr/bin/global"});
  EXPECT_EQ(Trust::SetLists(nullptr, nullptr), StatusCode::UnexpectedFailure);

  // No compiler installed: the lists are refused, the paths taken all the same.
  StorePaths({});
  FilterLib::FilterList::SetLoader(nullptr);
  EXPECT_EQ(Trust::SetLists(&user, nullptr), StatusCode::NotImplemented);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"/usr/bin/trusted"}));

  static int userLoads = 0, globalLoads = 0;
  FilterLib::FilterList::SetLoader([](FilterLib::FilterList&, const Value::Map& document) -> StatusCode {
    std::string value;
    document.GetAtPath("entries[0].entries[0].value", value);
    (value == "/usr/bin/global" ? globalLoads : userLoads)++;
    return StatusCode::Success;
  });
  // A global list alone loads only its own list and leaves the paths alone.
  EXPECT_EQ(Trust::SetLists(nullptr, &global), StatusCode::Success);
  EXPECT_EQ(globalLoads, 1);
  EXPECT_EQ(userLoads, 0);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"/usr/bin/trusted"}));
  EXPECT_EQ(Trust::SetLists(&user, &global), StatusCode::Success);
  EXPECT_EQ(userLoads, 1);
  EXPECT_EQ(globalLoads, 2);
  FilterLib::FilterList::SetLoader(nullptr);
  StorePaths({});
  RemoveProcessTrustJob();
}

}  // namespace
