#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Buffer.h"
#include "MemoryScanRuleState.h"
#include "StatusCode.h"

// The rule compiler of memory scanning, behind an interface until that scanner exists.
class YaraLoader {
 public:
  using Sources = std::vector<std::pair<const Buffer*, std::string>>;
  virtual ~YaraLoader() = default;
  // Compiles and registers the sources (artifact, rule-set name); error gets the reason.
  virtual StatusCode LoadRules(const Sources& sources, const std::string& context,
                               RuleSetRef& out, std::string& error) = 0;
  virtual void UnloadRuleSet(const RuleSetRef& ref) = 0;
};

namespace YaraLib {
// nullptr restores the built-in loader, which has no compiler and refuses every load.
void SetLoader(std::shared_ptr<YaraLoader> loader);
StatusCode LoadRules(const YaraLoader::Sources& sources, const std::string& context,
                     RuleSetRef& out, std::string& error);
void UnloadRuleSet(const RuleSetRef& ref);
}  // namespace YaraLib
