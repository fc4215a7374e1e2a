#pragma once

#include <mutex>
#include <vector>

#include "AgentComms.h"
#include "AgentStreams.h"
#include "norvane-agent-client.pb.h"

namespace agenttest {

// A check-in context whose reports are kept instead of written.
class RecordingContext : public AgentComms::AgentContext {
 public:
  explicit RecordingContext(std::string token) : AgentContext(std::move(token)) {}
  StatusCode OpenCheckinStream(AgentComms::Connection*) override { return StatusCode::Success; }
  StatusCode ReadCheckinExpected() override { return StatusCode::Success; }
  StatusCode SendCheckinObserved(AgentComms::StatePair state, const std::string& message) override {
    proto::CheckinObserved observed;
    const StatusCode status = AgentComms::BuildCheckinObserved(*this, state, message, observed);
    if (status != StatusCode::Success) return status;
    std::lock_guard locked(lock_);
    keysAtReports.push_back(AgentComms::GetVerificationKey());
    if (refuseWrites) return StatusCode::WriteFailed;
    reports.push_back(observed);
    return StatusCode::Success;
  }

  bool refuseWrites = false;
  std::vector<proto::CheckinObserved> reports;
  // The verification key at each report, refused ones included.
  std::vector<std::string> keysAtReports;

 private:
  std::mutex lock_;
};

}  // namespace agenttest
