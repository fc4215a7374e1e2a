#pragma once

#include <cstdint>
#include <string>

#include "StatusCode.h"

// The file "last-document-id.json" of the state directory: the id of the last document the
// output sent, from which the replay resumes and below which stores are pruned.
namespace LastId {

constexpr const char* kFileName = "last-document-id.json";
// Far above any id file; a bigger file is refused rather than read.
constexpr uint64_t kMaxFileSize = 4096;

// Written to a new owner-only file, synced, then renamed over the old one, so a crash leaves
// either the old or the new id and no other user can plant a mark.
StatusCode Write(const std::string& stateDirectory, const std::string& id);
StatusCode Read(const std::string& stateDirectory, std::string& id);

// The record check of synced pruning; user data is a Search. A record at or above the mark,
// or with an id of another length, stops the walk and marks the store as holding unsent
// documents.
struct Search {
  std::string lastSentId;
  bool found = false;
};
StatusCode CheckRecord(const uint8_t* payload, uint32_t length, const uint8_t* id, int32_t* stop,
                       void* userData);

}  // namespace LastId
