#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Artifacts {

struct IdentifierRow {
  const char* identifier;
  int32_t kind;  // 1 global, 2 user, 0 none
  bool required;
};

// Every artifact the agent knows, in the order manifests are processed, so that the first
// failure reported is always the same one.
const IdentifierRow* IdentifierTable(size_t& count);

// 0 and false for an unknown identifier.
int32_t GetKind(const std::string& identifier);
bool IsRequired(const std::string& identifier);
// Appends the identifiers of the kind in table order.
void ListIdentifiers(int32_t kind, std::vector<std::string>& out);

}  // namespace Artifacts
