#include "ParseTreeDepth.h"

#include <utility>
#include <vector>

namespace RulqLib::Parser {

antlr4::tree::ParseTree* FindBeyondDepth(antlr4::tree::ParseTree* root, size_t limit) {
  std::vector<std::pair<antlr4::tree::ParseTree*, size_t>> pending{{root, 1}};
  while (!pending.empty()) {
    auto [tree, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return tree;
    for (antlr4::tree::ParseTree* child : tree->children) pending.emplace_back(child, depth + 1);
  }
  return nullptr;
}

}  // namespace RulqLib::Parser
