#include "ArtifactIdentifiers.h"

#include <cstring>

#include "Log.h"
#include "StatusCode.h"

namespace {

constexpr Artifacts::IdentifierRow kArtifactIdentifierRows[] = {
    {"endpointelf-v1-model", 1, true},
    {"endpointelf-v1-exceptionlist", 1, true},
    {"endpointelf-v1-blocklist", 1, true},
    {"diagnostic-endpointelf-v1-model", 1, true},
    {"diagnostic-endpointelf-v1-exceptionlist", 1, true},
    {"diagnostic-endpointelf-v1-blocklist", 1, true},
    {"global-trustlist-linux-v1", 1, true},
    {"global-exceptionlist-linux", 1, true},
    {"global-configuration-v1", 1, true},
    {"diagnostic-malware-signature-v1-linux", 1, true},
    {"production-malware-signature-v1-linux", 1, true},
    {"global-eventfilterlist-linux-v1", 1, true},
    {"diagnostic-configuration-v1", 1, false},
    {"diagnostic-rules-linux-v1", 1, true},
    {"production-rules-linux-v1", 1, true},
    {"endpoint-exceptionlist-linux-v1", 2, true},
    {"endpoint-trustlist-linux-v1", 2, true},
    {"endpoint-eventfilterlist-linux-v1", 2, true},
    {"endpoint-blocklist-linux-v1", 2, true},
    {"endpoint-hostisolationexceptionlist-linux-v1", 2, true},
    {"invalid-artifact-identifier", 0, true},
};

const Artifacts::IdentifierRow* FindIdentifierRow(const std::string& identifier) {
  for (const auto& row : kArtifactIdentifierRows) {
    if (identifier == row.identifier) return &row;
  }
  NV_TRACE_SET(StatusCode::NotFound);
  return nullptr;
}

}  // namespace

namespace Artifacts {

const IdentifierRow* IdentifierTable(size_t& count) {
  count = sizeof(kArtifactIdentifierRows) / sizeof(kArtifactIdentifierRows[0]);
  return kArtifactIdentifierRows;
}

int32_t GetKind(const std::string& identifier) {
  const IdentifierRow* row = FindIdentifierRow(identifier);
  return row == nullptr ? 0 : row->kind;
}

bool IsRequired(const std::string& identifier) {
  const IdentifierRow* row = FindIdentifierRow(identifier);
  return row != nullptr && row->required;
}

void ListIdentifiers(int32_t kind, std::vector<std::string>& out) {
  for (const auto& row : kArtifactIdentifierRows) {
    if (row.kind == kind) out.emplace_back(row.identifier);
  }
}

}  // namespace Artifacts
