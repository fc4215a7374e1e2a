#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArtifactMap.h"
#include "Condition.h"
#include "RwLock.h"
#include "StatusCode.h"
#include "Thread.h"

namespace Value {
class Map;
}
class PolicySection;

// The endpoint's side of the agent-control protocol: the process-wide state of the link to the
// local management agent.
namespace AgentComms {

// Every wait of the channel, in milliseconds; tests shorten them.
struct Timings {
  uint32_t connectRetryMs = 1000;      // between two bootstrap connect attempts
  uint32_t bootstrapReadMs = 10000;    // a silent bootstrap peer is given up after this per read
  uint32_t bootstrapReadPauseMs = 1000;
  uint32_t bootstrapFailureMs = 5000;  // pause after a failed bootstrap
  uint32_t emptyAddressMs = 1000;
  uint32_t readyDeadlineMs = 60000;
  uint32_t readySliceMs = 500;
  uint32_t superviseMs = 1000;
  uint32_t reopenMs = 1000;            // pause before a stream is opened again
  uint32_t failedReadMs = 50;
  uint32_t stateReportMs = 20000;
  uint32_t shutdownReportMs = 1000;
  uint32_t agentIdWaitMs = 1000;
  uint32_t agentIdWaits = 30;
};

// One file the endpoint hands to the agent's diagnostics.
struct DiagnosticFile {
  std::string name;
  std::string description;
  std::string contentType;
  std::string content;
};

// One response action as its executor receives it.
struct ResponseActionCall {
  std::string command;
  std::string comment;
  std::string actionId;
  int64_t receivedTime = 0;
  uint64_t pid = 0;
  std::string entityId;
  bool tree = false;
  bool skipCriticalProcess = false;
  std::string commandLine;  // "execute"
  uint64_t timeout = 0;
  std::string path;         // "get-file", "scan"; "upload": the file name
  std::string fileSha256;   // "upload"
  std::string fileId;
  uint32_t fileSize = 0;
  bool overwrite = false;
  bool valid = false;
};

// What the channel asks of the rest of the endpoint: the vault, the policy core and the action
// executors. The service fills it at start; until then nothing is stored, applied or run.
// What an action-response document tells the platform about one finished action.
struct ActionResponseReport {
  std::string command;
  std::string comment;
  std::string actionId;
  int64_t receivedTime = 0;
  std::string code;   // ActionResultCode
  std::string error;  // empty on success
};

// "ra_<command>_success_done" or "ra_<command>_error_failure".
std::string ActionResultCode(const std::string& command, bool succeeded);
// The action-response document: times, command and result, agent id and data stream.
StatusCode BuildActionResponseDocument(const ActionResponseReport& report, Value::Map& document);

class AgentHost {
 public:
  virtual ~AgentHost() = default;

  // The stored endpoint configuration (vault key "config").
  virtual StatusCode LoadStoredConfig(Value::Map& document) = 0;
  // ReadOnly while the stored configuration is sealed.
  virtual StatusCode StoreConfig(const std::string& text) = 0;
  // The key that checks the next configuration, kept beside the stored one: a configuration that
  // names no key leaves the next start with it.
  virtual StatusCode KeepVerificationKey(const std::string& der) = 0;
  virtual bool ConfigSealed() = 0;
  virtual StatusCode SealConfig(const std::string& state, bool restoreAfterTimeout) = 0;
  // The agent went away: an upgrade seal's time-out starts now (once).
  virtual void StartSealDeadline() = 0;
  // Whether a timed-out seal gave the previous configuration back since the last call.
  virtual bool TakeSealRestored() = 0;
  virtual StatusCode ReadConfigText(std::string& text) = 0;
  // Loads the stored configuration and has the policy core apply it.
  virtual StatusCode ApplyStoredConfig() = 0;
  virtual StatusCode ReapplyPolicy(Value::Map& status) = 0;
  // The policy core's application state, 0 STARTING to 5 STOPPING.
  virtual int32_t PolicyState() = 0;
  virtual void SetPolicyState(int32_t state) = 0;
  // The failing status of the last application of the stored configuration; 0 after a success.
  virtual int32_t PolicyFailure() { return 0; }
  // The policy core's reload triggers: re-apply on the next periodic wake, or at once.
  virtual void SetAgentDisconnected(bool disconnected) = 0;
  virtual void RequestReapply() = 0;
  virtual std::string AgentId() = 0;
  virtual void RequestShutdown() = 0;

  virtual StatusCode RecordIsolation(const Value::Map& data, const std::string& command) = 0;
  virtual void RunResponseAction(const ResponseActionCall& call) = 0;
  // Reads the upload parameters of the action's data (their own failures logged), then runs it.
  virtual StatusCode CheckUpload(const Value::Map& data, ResponseActionCall& call) = 0;
  virtual void RunUpload(const Value::Map& data, const ResponseActionCall& call) = 0;
  virtual void RequestMetadata() = 0;
  // Hands a document to the output.
  virtual void SendDocument(const Value::Map& document) = 0;
  virtual StatusCode CollectDiagnostics(std::vector<DiagnosticFile>& files, bool includeCpu) = 0;
  // The orphan report to the management server.
  virtual StatusCode SendUnenroll() = 0;
  // The management agent's system service "norvane-agent": AlreadyRunning, NotFound.
  virtual bool AgentServiceExists() = 0;
  virtual StatusCode StartAgentService() = 0;
};

// A host with nothing behind it: reads find nothing, everything else answers "not configured".
std::shared_ptr<AgentHost> UnconfiguredHost();

void SetHost(std::shared_ptr<AgentHost> host);
std::shared_ptr<AgentHost> Host();

using ConnectionCallback = std::function<void(int32_t agentPid)>;

struct State {
  std::atomic<bool> stopping{false};
  std::atomic<bool> connected{false};
  Thread connectionThread{"grpcConnectionManagerThread"};
  WaitEvent wakeEvent;
  std::mutex streamsLock;
  std::map<int, std::shared_ptr<class AgentStream>> streams;
  RwLock verificationKeyLock;
  std::string verificationKey;  // DER SubjectPublicKeyInfo
  std::mutex configurationLock;
  std::atomic<int32_t> agentPid{-1};
  std::atomic<bool> attemptToStartAgent{false};
  std::atomic<uint32_t> orphanFailureThreshold{40};
  std::atomic<uint32_t> orphanFailuresAfterStart{20};
  Timings timings;
  // Tried in order in every connect attempt.
  std::vector<std::string> bootstrapPaths;
  // The result of the connection thread once it has ended.
  std::atomic<intptr_t> connectionResult{0};
};

// The one process-wide state.
State& Comms();
// A fresh state for the next test: no thread may run.
void ResetForTest();

// The protocol's message size; a larger configuration is refused and reported.
constexpr size_t kMaxExpectedConfigBytes = size_t{4} << 20;
// Larger than any configuration kept, so an oversized one still arrives to be refused.
constexpr int kMaxReceivedMessageBytes = 64 << 20;

constexpr int kActionsStream = 0;
constexpr int kCheckinStream = 1;

// "/opt/Norvane/Agent/.nvaci.sock" below the install base, then the agent's own state folder.
std::vector<std::string> DefaultBootstrapPaths();

const char* ComponentName();
StatusCode Init();
StatusCode Configure(const std::shared_ptr<const PolicySection>& section, const ArtifactMap& artifacts,
                     Value::Map& response);
// The orphan settings of the agentComms section.
void ConfigureOrphan(uint32_t threshold, uint32_t afterStart, bool attemptStart);
void Shutdown();
// Starts the connection thread once; the service main calls it after every component started.
StatusCode StartConnectionThread();

void SetVerificationKey(const std::string& der);
std::string GetVerificationKey();

void RegisterConnectionCallback(const std::string& name, ConnectionCallback callback);
void UnregisterConnectionCallback(const std::string& name);
void NotifyConnectionChange();

intptr_t ConnectionThread(void* unused);

// Dotted document paths with array steps: "inputs[0].signed.signature", "hosts[]",
// "items[-1].name".
StatusCode SetPath(Value::Map& document, const std::string& path, bool create,
                   const std::string& value);
StatusCode SetPathBool(Value::Map& document, const std::string& path, bool create, bool value);
StatusCode ClearPath(Value::Map& document, const std::string& path);

}  // namespace AgentComms
