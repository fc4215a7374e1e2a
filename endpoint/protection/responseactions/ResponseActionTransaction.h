#pragma once

#include <cstdint>
#include <string>

#include "StatusCode.h"

namespace Value {
class Map;
}

namespace ResponseActions {

// One resumable action as its state.json holds it. Every type adds its keys after the common
// ones; the directory is where it is stored, never written into the file.
class ResponseActionTransaction {
 public:
  virtual ~ResponseActionTransaction() = default;

  // One event of the file API exchange, stored at once: 0 busy, 1 upload expired, 2 finished.
  virtual StatusCode CountFailure(int32_t type, const std::string& text) = 0;
  // The keys after version, state, action_id, started_at and comment.
  virtual StatusCode WriteTypeKeys(Value::Map& map) const = 0;
  // The same keys back; a missing key or one of another type fails with its read status.
  virtual StatusCode ReadTypeKeys(const Value::Map& map) = 0;

  // The whole map, version 1 first.
  StatusCode ToMap(Value::Map& map) const;
  // InvalidInput for a version other than 1, ExternalFailure for state 1 (or none) and for an
  // empty action_id or started_at; a missing key fails with its read status.
  StatusCode FromMap(const Value::Map& map);

  uint32_t state = 1;
  std::string actionId;
  std::string startedAt;
  std::string comment;
  std::string directory;
};

// Orders by started_at as instants; an unreadable text sorts first.
bool StartedBefore(const ResponseActionTransaction& a, const ResponseActionTransaction& b);

// A transaction that moves a file through the file API and counts the API's answers: busy ones
// (192 end it with Timeout) and, when it counts expiries, expired uploads (the third ends it
// with TransactionExpired). Stored after every count.
class CountedTransaction : public ResponseActionTransaction {
 public:
  static constexpr uint32_t kMaxBusyCount = 191;
  static constexpr uint32_t kMaxExpiredCount = 2;

  explicit CountedTransaction(bool countsExpiry, uint32_t doneState)
      : countsExpiry_(countsExpiry), doneState_(doneState) {}

  StatusCode CountFailure(int32_t type, const std::string& text) override;
  StatusCode WriteTypeKeys(Value::Map& map) const override;
  StatusCode ReadTypeKeys(const Value::Map& map) override;

  uint32_t serverBusyCount = 0;
  uint32_t uploadExpiredCount = 0;
  bool done = false;
  // The file id the finished exchange named.
  std::string fileId;

 private:
  const bool countsExpiry_;
  const uint32_t doneState_;
};

}  // namespace ResponseActions
