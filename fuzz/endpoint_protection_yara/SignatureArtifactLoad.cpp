#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Log.h"
#include "YaraLib.h"

namespace {

void FuzzCheck(bool condition) {
  if (!condition) abort();
}

}  // namespace

// Any artifact either loads under its name, and its rules then scan the artifact's own bytes
// with matches of that name only, or fails with one of the load messages and leaves the set
// registered before it in place.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const YaraRuleSetKey reference = [] {
    YaraLib::Create();
    FuzzCheck(YaraLib::Initialize() == StatusCode::Success);
    const std::string json =
        R"({"version":"1","yara_rules":[{"scan_context":["memory"],"arch_context":["x86"],)"
        R"("yara_rule_data":"rule reference { strings: $r = \"REF\" condition: $r }"}]})";
    YaraRuleSetKey key;
    std::string message;
    FuzzCheck(YaraLib::LoadRules({{json, "reference"}}, "memory", key, message) ==
              StatusCode::Success);
    return key;
  }();
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  YaraRuleSetKey key{"untouched", "untouched"};
  std::string message;
  const StatusCode status = YaraLib::LoadRules({{content, "fuzzed"}}, "memory", key, message);
  if (status != StatusCode::Success) {
    FuzzCheck(status == StatusCode::InvalidInput);
    FuzzCheck(message == "Invalid malware signatures format" ||
              message == "Malware signature artifact is corrupt" ||
              message == "Failed to load malware signatures");
    FuzzCheck(key.identifier == "untouched" && key.version == "untouched");
  } else {
    FuzzCheck(key.identifier == "fuzzed" && key.version.rfind("fuzzed:", 0) == 0 &&
              key.version.size() > 7);
    YaraMatches matches;
    if (YaraLib::Scan(data, size, "", key, 100, false, false, matches) == StatusCode::Success) {
      for (const auto& match : matches) {
        FuzzCheck(match && match->ruleSetIdentifier == "fuzzed" && !match->yaraVersion.empty());
        for (const auto& piece : match->matches) {
          FuzzCheck(piece->matchData.size() <= YaraLib::kMaxMatchData);
          FuzzCheck(piece->fixedOffset + piece->matchData.size() <= size);
        }
      }
    }
    YaraLib::UnloadRules("fuzzed");
  }
  const std::string probe = "REF";
  YaraMatches matches;
  FuzzCheck(YaraLib::Scan(probe.data(), probe.size(), "", reference, 1000, false, false, matches) ==
                StatusCode::Success &&
            matches.size() == 1);
  return 0;
}
