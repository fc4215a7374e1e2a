#pragma once

#include <string>
#include <vector>

// Rule artifact text for the engine tests.
namespace TestRules {

// One rule object; extra is appended inside it (",\"promote\":1" and the like).
inline std::string Rule(const std::string& id, const std::string& query,
                        const std::string& extra = "", const std::string& name = "") {
  std::string quoted;
  for (char c : query) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "{\"rule\":{\"id\":\"" + id + "\",\"name\":\"" + (name.empty() ? "Rule " + id : name) +
         "\"},\"query\":\"" + quoted + "\"" + extra + "}";
}

inline std::string Artifact(const std::vector<std::string>& rules) {
  std::string text = "{\"rules\":[";
  for (size_t i = 0; i < rules.size(); ++i) text += (i == 0 ? "" : ",") + rules[i];
  return text + "]}";
}

constexpr const char* kBash = "process where process.name == \"bash\"";
constexpr const char* kBroken = "process where process.name ==";

}  // namespace TestRules
