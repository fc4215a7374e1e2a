#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AgentComms.h"

namespace agenttest {

// An EC P-256 key pair made at run time, signing as the management platform does.
class Signer {
 public:
  Signer();
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string PublicKeyDer() const;
  std::string PublicKeyBase64() const;
  std::string Sign(const std::string& data) const;
  // {"data": <Base64 json>, "signature": <Base64 signature>} as JSON text.
  std::string SignedBlock(const std::string& json) const;

 private:
  void* key_;
};

// The rest of the endpoint as the channel sees it: an in-memory vault and recording executors.
class RecordingHost : public AgentComms::AgentHost {
 public:
  StatusCode LoadStoredConfig(Value::Map& document) override;
  StatusCode StoreConfig(const std::string& text) override;
  StatusCode KeepVerificationKey(const std::string& der) override;
  bool ConfigSealed() override;
  StatusCode SealConfig(const std::string& state, bool restoreAfterTimeout) override;
  void StartSealDeadline() override;
  bool TakeSealRestored() override;
  StatusCode ReadConfigText(std::string& text) override;
  StatusCode ApplyStoredConfig() override;
  StatusCode ReapplyPolicy(Value::Map& status) override;
  int32_t PolicyState() override;
  void SetPolicyState(int32_t state) override;
  int32_t PolicyFailure() override { return policyFailure; }
  void SetAgentDisconnected(bool disconnected) override;
  void RequestReapply() override;
  std::string AgentId() override;
  void RequestShutdown() override;
  StatusCode RecordIsolation(const Value::Map& data, const std::string& command) override;
  void RunResponseAction(const AgentComms::ResponseActionCall& call) override;
  StatusCode CheckUpload(const Value::Map& data, AgentComms::ResponseActionCall& call) override;
  void RunUpload(const Value::Map& data, const AgentComms::ResponseActionCall& call) override;
  void RequestMetadata() override;
  void SendDocument(const Value::Map& document) override;
  StatusCode CollectDiagnostics(std::vector<AgentComms::DiagnosticFile>& files, bool includeCpu) override;
  StatusCode SendUnenroll() override;
  bool AgentServiceExists() override { return false; }
  StatusCode StartAgentService() override { return StatusCode::NotFound; }

  mutable std::mutex lock;
  std::string stored;            // vault key "config"
  std::string keptKey;           // the kept verification key
  bool sealed = false;
  int sealDeadlines = 0;
  bool sealRestored = false;  // handed out once by TakeSealRestored
  StatusCode storeStatus = StatusCode::Success;
  // Called on each StoreConfig before it stores.
  std::function<void()> onStore;
  StatusCode sealStatus = StatusCode::Success;
  StatusCode isolationStatus = StatusCode::Success;
  StatusCode reapplyStatus = StatusCode::Success;
  // The host-isolation outcome the re-applied policy reports; empty: none.
  std::string reapplyIsolation = "success";
  int applied = 0;
  int32_t policyState = 0;
  int32_t policyFailure = 0;
  std::string agentId = "agent-1";
  int shutdowns = 0;
  int metadata = 0;
  int unenrolls = 0;
  std::vector<std::string> isolations;
  std::vector<AgentComms::ResponseActionCall> actions;
  std::vector<std::pair<std::string, bool>> seals;
  std::vector<AgentComms::DiagnosticFile> diagnostics;
  StatusCode diagnosticsStatus = StatusCode::Success;
  std::vector<bool> diagnosticsCpu;
  std::vector<std::string> sent;  // documents handed to the output, as JSON
  // The reload triggers in call order: "disconnected", "connected", "reapply".
  std::vector<std::string> reloads;

  std::string Stored() const;
  int Applied() const;
};

// The agent's bootstrap socket: every connection gets the payload, then the socket closes. A
// peer that drops to another user serves from a child process.
class BootstrapPeer {
 public:
  enum class Mode { Write, Silent };
  BootstrapPeer(std::string path, std::string payload, Mode mode = Mode::Write, uid_t uid = 0);
  ~BootstrapPeer();
  int Connections() const { return connections_.load(); }

 private:
  void Serve();
  std::string path_;
  std::string payload_;
  Mode mode_;
  int listener_ = -1;
  pid_t child_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Fast waits for tests.
AgentComms::Timings ShortTimings();

}  // namespace agenttest
