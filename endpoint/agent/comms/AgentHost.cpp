#include "AgentComms.h"
#include "Value.h"

namespace AgentComms {
namespace {

class Unconfigured : public AgentHost {
 public:
  StatusCode LoadStoredConfig(Value::Map&) override { return StatusCode::NotFound; }
  StatusCode StoreConfig(const std::string&) override { return NotConfigured(); }
  StatusCode KeepVerificationKey(const std::string&) override { return NotConfigured(); }
  bool ConfigSealed() override { return false; }
  StatusCode SealConfig(const std::string&, bool) override { return NotConfigured(); }
  void StartSealDeadline() override {}
  bool TakeSealRestored() override { return false; }
  StatusCode ReadConfigText(std::string&) override { return StatusCode::NotFound; }
  StatusCode ApplyStoredConfig() override { return NotConfigured(); }
  StatusCode ReapplyPolicy(Value::Map&) override { return NotConfigured(); }
  int32_t PolicyState() override { return state_; }
  void SetPolicyState(int32_t state) override { state_ = state; }
  std::string AgentId() override { return {}; }
  void RequestShutdown() override {}
  StatusCode RecordIsolation(const Value::Map&, const std::string&) override {
    return NotConfigured();
  }
  void RunResponseAction(const ResponseActionCall&) override {}
  StatusCode CheckUpload(const Value::Map&, ResponseActionCall&) override { return NotConfigured(); }
  void RunUpload(const Value::Map&, const ResponseActionCall&) override {}
  void RequestMetadata() override {}
  void SendDocument(const Value::Map&) override {}
  void SetAgentDisconnected(bool) override {}
  void RequestReapply() override {}
  StatusCode CollectDiagnostics(std::vector<DiagnosticFile>&, bool) override {
    return NotConfigured();
  }
  StatusCode SendUnenroll() override { return NotConfigured(); }
  bool AgentServiceExists() override { return false; }
  StatusCode StartAgentService() override { return StatusCode::NotFound; }

 private:
  static StatusCode NotConfigured() { return StatusCode::RequestedFeatureIsNotConfigured; }
  std::atomic<int32_t> state_{0};
};

}  // namespace

std::shared_ptr<AgentHost> UnconfiguredHost() { return std::make_shared<Unconfigured>(); }

}  // namespace AgentComms
