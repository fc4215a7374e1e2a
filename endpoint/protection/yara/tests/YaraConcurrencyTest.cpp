#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "YaraLib.h"
#include "support/SignatureArtifacts.h"

namespace {

std::string ConcurrentRules(const std::string& version) {
  std::vector<std::string> rules;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    rules.push_back("rule r" + n + " { strings: $m = \"THREAD-" + n + "\" condition: $m }");
  }
  return SignatureArtifactOf(version, rules);
}

// Scans on several threads while the set is replaced again and again: each scan sees only its
// own buffer's rule, from one whole set, and no set is freed under a scan.
TEST(YaraConcurrencyTest, ScansStayApartWhileTheirSetIsReplaced) {
  ScopedYaraInstance instance;
  const YaraRuleSetKey key = LoadForTest({{"shared", ConcurrentRules("0")}});
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> scanners;
  for (int t = 0; t < 4; ++t) {
    scanners.emplace_back([&, t] {
      const std::string buffer = std::string(20000, '.') + "THREAD-" + std::to_string(t);
      for (int i = 0; i < 60; ++i) {
        YaraMatches matches;
        const StatusCode status =
            YaraLib::Scan(buffer.data(), buffer.size(), "", key, 10000, t % 2 == 0, false, matches);
        if (status != StatusCode::Success || matches.size() != 1 ||
            matches[0]->ruleName != "r" + std::to_string(t) || matches[0]->yaraVersion.empty() ||
            matches[0]->matches.size() != 1 || matches[0]->matches[0]->fixedOffset != 20000) {
          failures.fetch_add(1);
        }
      }
    });
  }
  std::thread loader([&] {
    for (int version = 1; !done.load(); ++version) {
      YaraRuleSetKey replaced;
      std::string message;
      const std::string json = ConcurrentRules(std::to_string(version));
      if (YaraLib::LoadRules({{json, "shared"}}, "memory", replaced, message) != StatusCode::Success) {
        failures.fetch_add(1);
      }
    }
  });
  for (std::thread& scanner : scanners) scanner.join();
  done.store(true);
  loader.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
