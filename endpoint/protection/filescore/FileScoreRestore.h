#pragma once

#include <memory>
#include <vector>

#include "FileScoreShared.h"
#include "QuarantineRecord.h"
#include "StatusCode.h"

// Files that a new user exception list now excepts leave quarantine when the policy is applied.
namespace FileScore {

// What the restore needs of quarantine; tests put a fake one in.
class QuarantineStore {
 public:
  virtual ~QuarantineStore() = default;
  virtual StatusCode List(std::vector<std::shared_ptr<QuarantineRecord>>& records) = 0;
  virtual StatusCode Restore(const std::shared_ptr<QuarantineRecord>& record) = 0;
};

// Restores every listed entry whose stored alert the user exception list matches (a match of
// the global list alone keeps it) and sends an unquarantine event for each; the event's hashes
// follow the switches given. A failed listing is only traced.
void RestoreExceptedFiles(QuarantineStore& store, HashSettings hashes);
// The same over the published quarantine manager, under its lock; nothing without one.
void RestoreExceptedFiles();

}  // namespace FileScore
