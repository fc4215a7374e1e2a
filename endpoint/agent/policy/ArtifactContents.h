#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Buffer.h"
#include "StatusCode.h"

// Decoded artifact contents by identifier, in ascending byte order of the identifiers.
using ArtifactContents = std::map<std::string, Buffer>;

// Accepts (0) or rejects a manifest by its decoded contents; error explains a rejection.
using ArtifactValidator = StatusCode (*)(const ArtifactContents& contents, std::string& error);

namespace Artifacts {

// Registrations last for the process and keep their order; always Success.
StatusCode RegisterGlobalArtifactValidator(ArtifactValidator validator);
StatusCode RegisterUserArtifactValidator(ArtifactValidator validator);

// The validators of the kind (1 global, 2 user) in registration order, the first rejection
// ending the walk, then the kind's exception list (required) and trust list (optional) as filter
// lists. Kind 0 is UnexpectedFailure; any other kind has nothing to check.
StatusCode ValidateContents(int32_t kind, const ArtifactContents& contents);
StatusCode ValidateFilterList(const ArtifactContents& contents, const std::string& identifier,
                              bool optional);

// SHA-256 (lower-case hex) over the listed contents in ascending identifier order, whatever the
// order of the list; a fresh unique text when hashing fails, so it never matches a stored one.
std::string ComputeArtifactsHash(const ArtifactContents& contents,
                                 const std::vector<std::string>& identifiers);
// Identifier to lower-case hex SHA-256 of each content; always Success.
StatusCode ComputeArtifactDigests(const ArtifactContents& contents,
                                  std::map<std::string, std::string>& out);

// The artifacts the file scorer's models depend on.
const std::vector<std::string>& ProductionModelIdentifiers();
const std::vector<std::string>& DiagnosticModelIdentifiers();

}  // namespace Artifacts
