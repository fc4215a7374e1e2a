#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "StatusCode.h"

namespace Value {
class Map;
}

// The one answer every response action ends in.
namespace ResponseActionsCommon {

constexpr const char* kFailedMessage = "Action failed. Check Zivededi logs for details";
constexpr int32_t kActionResponseKind = 14;

// Replaces archive with a zip of the sources, each under the last component of its entry path,
// deflated and encrypted with the component's archive password. InvalidParameter for lists of
// different lengths (archive untouched), CompressFailed when no archive resulted.
StatusCode ZipFiles(const std::string& archive, const std::vector<std::string>& sources,
                    const std::vector<std::string>& entries);

// "ra_" + command + the outcome suffix of the status.
std::string StatusText(const std::string& actionId, const std::string& command, int32_t status,
                       bool noAction = false);

// Builds the action response document around content (consumed) and hands it to the output.
// Waits up to the component's agent-id wait for an agent id; none at all leaves the document
// unsent when the kind-14 data stream is incomplete.
void BuildResponse(const std::string& command, const std::string& comment,
                   const std::string& actionId, int64_t startedAt, Value::Map& content,
                   const std::string& errorMessage);

// A response whose result is its code alone, with the failure message unless status is 0.
void RespondWithStatus(const std::string& command, const std::string& comment,
                       const std::string& actionId, int64_t startedAt, int32_t status);

// The document BuildResponse sends, without the wait and without sending: false when the data
// stream of kind 14 is incomplete (nothing would leave).
bool MakeResponseDocument(const std::string& command, const std::string& comment,
                          const std::string& actionId, int64_t startedAt, int64_t now,
                          Value::Map& content, const std::string& errorMessage,
                          Value::Map& document);

}  // namespace ResponseActionsCommon
