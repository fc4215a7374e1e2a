#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Condition.h"
#include "RwLock.h"
#include "StatusCode.h"

namespace proto {
class ActionRequest;
class ActionResponse;
class CheckinExpected;
class CheckinObserved;
class StartUpInfo;
class UnitExpected;
}  // namespace proto

namespace AgentComms {

// One connection cycle: the channel to the agent and its stub. The workers end when `closed`
// is set.
struct Connection {
  struct Link;  // channel and stub; only the gRPC side knows them
  std::atomic<bool> closed{false};
  std::shared_ptr<Link> link;
};

enum LinkState : int32_t { Idle = 0, Connecting = 1, Ready = 2, TransientFailure = 3, Shut = 4 };

// CommandIsInvalid when the start-up message lacks one of the three TLS texts, Failure when no
// channel can be made.
StatusCode MakeLink(const proto::StartUpInfo& info, std::shared_ptr<Connection::Link>& link);
int32_t GetLinkState(Connection::Link& link, bool tryConnect);
void WaitLinkChange(Connection::Link& link, int32_t lastState, uint32_t ms);
const char* LinkStateName(int32_t state);

// The gRPC library's own records reach the agent log while the connection keeps failing.
void ExposeGrpcLog(bool on);
bool GrpcLogExposed();
// What the log hook does with one record; severity as gRPC counts it (0 debug .. 2 error).
void ForwardGrpcRecord(const char* file, int line, int severity, const char* message);

// One open agent-control stream; Cancel may come from any thread.
class AgentStream {
 public:
  AgentStream();
  virtual ~AgentStream();
  AgentStream(const AgentStream&) = delete;
  AgentStream& operator=(const AgentStream&) = delete;

  virtual void Cancel();
  bool Stopped() const { return stop_.load(std::memory_order_acquire); }
  WaitEvent& Event() { return event_; }

 protected:
  struct Call;  // the call's client context
  std::unique_ptr<Call> call_;
  std::atomic<bool> stop_{false};
  WaitEvent event_;
};

class ActionsStream : public AgentStream {
 public:
  ActionsStream();
  ~ActionsStream() override;
  StatusCode Open(Connection& connection);
  bool HasReaderWriter() const;
  virtual bool Write(const proto::ActionResponse& response);
  bool Read(proto::ActionRequest& request);

 private:
  struct ReaderWriter;
  std::unique_ptr<ReaderWriter> rw_;
};

struct StatePair {
  int32_t unitState = 0;
  int32_t policyState = 0;
};

// The check-in side of a stream: what the policy builder and the state report use.
class AgentContext : public AgentStream {
 public:
  explicit AgentContext(std::string token);
  ~AgentContext() override;

  virtual StatusCode OpenCheckinStream(Connection* connection) = 0;
  virtual StatusCode ReadCheckinExpected() = 0;
  virtual StatusCode ReprocessAfterSealTimeout() { return StatusCode::Success; }
  virtual StatusCode SendCheckinObserved(StatePair state, const std::string& message) = 0;

  // Reports the policy core's state; STOPPED and anything outside 0 to 5 is refused.
  StatusCode ReportState(const std::string& message);
  static std::string StateName(int32_t state);

  const std::string& Token() const { return token_; }
  void ClearToken() { token_.clear(); }
  // A copy of the last CheckinExpected with units; empty before the first.
  void CopyLastExpected(proto::CheckinExpected& out);
  void SetLastExpected(const proto::CheckinExpected& message);

 protected:
  std::string token_;
  std::mutex writeLock_;
  std::mutex processingLock_;

 private:
  RwLock expectedLock_;
  std::unique_ptr<proto::CheckinExpected> lastExpected_;
};

class CheckinV2Stream : public AgentContext {
 public:
  explicit CheckinV2Stream(std::string token);
  ~CheckinV2Stream() override;

  StatusCode OpenCheckinStream(Connection* connection) override;
  StatusCode ReadCheckinExpected() override;
  StatusCode ReprocessAfterSealTimeout() override;
  StatusCode SendCheckinObserved(StatePair state, const std::string& message) override;
  // The stop routine's last words: the report, then the end of writing; later reports are
  // refused, so none overtakes them.
  void SendLast(StatePair state, const std::string& message);

 private:
  struct ReaderWriter;
  std::unique_ptr<ReaderWriter> rw_;
  bool writesDone_ = false;
};

// Builds the CheckinObserved of a report: the units of the last expectation with the check-in
// error payload. Out of memory only when a unit cannot be added.
StatusCode BuildCheckinObserved(AgentContext& context, StatePair state, const std::string& message,
                                proto::CheckinObserved& observed);

// Registry of open streams: a replaced or late (after the stop) context is cancelled.
void ReplaceStream(int kind, std::shared_ptr<AgentStream> context);
void CancelStream(int kind);
std::shared_ptr<AgentStream> FindStream(int kind);

void WriteActionResponse(const std::string& token, const std::string& id, const std::string& result,
                         int32_t status, ActionsStream* context);

intptr_t CheckinWorker(void* connection);
intptr_t StateReportWorker(void* context);
intptr_t ActionsWorker(void* connection);

// The policy road: one CheckinExpected into the stored and applied endpoint configuration.
StatusCode ProcessCheckinExpected(AgentContext& context, const proto::CheckinExpected& message);
void DispatchAction(const std::string& token, const proto::ActionRequest& request,
                    ActionsStream* context);

// Process-wide record of what the agent last told the endpoint.
struct AgentConnectionInfo {
  static AgentConnectionInfo& Instance();
  AgentConnectionInfo();
  ~AgentConnectionInfo();
  void Reset();
  std::string Token();

  RwLock lock;
  std::unique_ptr<proto::StartUpInfo> startUpInfo;
  std::unique_ptr<proto::UnitExpected> inputUnit;
  std::unique_ptr<proto::UnitExpected> outputUnit;
  uint64_t featuresIdx = 0;
  bool fqdnEnabled = false;
  std::atomic<bool> forceReprocess{false};
};

// Check-in errors: the first one turns every reported unit DEGRADED.
void SetCheckinError(int32_t code);
void UnsetCheckinError(int32_t code);
void ClearCheckinErrors();
int32_t FirstCheckinError();

}  // namespace AgentComms

namespace AgentComms {
// "Applied policy '<name>' (...)" of the policy in force; empty before the first.
std::string AppliedPolicyMessage();
}  // namespace AgentComms
