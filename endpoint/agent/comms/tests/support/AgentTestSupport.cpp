#include "AgentTestSupport.h"

#include <utility>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "AgentGlobals.h"
#include "StringLib.h"
#include "Value.h"

namespace agenttest {

Signer::Signer() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("no key");
  key_ = key;
}

Signer::~Signer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string Signer::PublicKeyDer() const {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(static_cast<EVP_PKEY*>(key_), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string Signer::PublicKeyBase64() const {
  std::string out;
  StringLib::Base64EncodeTo(PublicKeyDer(), out);
  return out;
}

std::string Signer::Sign(const std::string& data) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(context);
  signature.resize(length);
  return signature;
}

std::string Signer::SignedBlock(const std::string& json) const {
  std::string data;
  std::string signature;
  StringLib::Base64EncodeTo(json, data);
  StringLib::Base64EncodeTo(Sign(json), signature);
  return R"({"data":")" + data + R"(","signature":")" + signature + R"("})";
}

StatusCode RecordingHost::LoadStoredConfig(Value::Map& document) {
  std::lock_guard locked(lock);
  if (stored.empty()) return StatusCode::NotFound;
  return document.ParseJson(stored, false);
}

StatusCode RecordingHost::StoreConfig(const std::string& text) {
  if (onStore) onStore();
  std::lock_guard locked(lock);
  if (sealed) return StatusCode::ReadOnly;
  if (storeStatus != StatusCode::Success) return storeStatus;
  stored = text;
  return StatusCode::Success;
}

StatusCode RecordingHost::KeepVerificationKey(const std::string& der) {
  std::lock_guard locked(lock);
  keptKey = der;
  return StatusCode::Success;
}

bool RecordingHost::ConfigSealed() {
  std::lock_guard locked(lock);
  return sealed;
}

StatusCode RecordingHost::SealConfig(const std::string& state, bool restoreAfterTimeout) {
  std::lock_guard locked(lock);
  seals.emplace_back(state, restoreAfterTimeout);
  if (sealStatus != StatusCode::Success) return sealStatus;
  if (sealed) return StatusCode::ReadOnly;
  sealed = true;
  stored = state;
  return StatusCode::Success;
}

void RecordingHost::StartSealDeadline() {
  std::lock_guard locked(lock);
  ++sealDeadlines;
}

bool RecordingHost::TakeSealRestored() {
  std::lock_guard locked(lock);
  return std::exchange(sealRestored, false);
}

StatusCode RecordingHost::ReadConfigText(std::string& text) {
  std::lock_guard locked(lock);
  text = stored;
  return StatusCode::Success;
}

// As the policy core does: the policy in force is named after the stored input's policy id.
StatusCode RecordingHost::ApplyStoredConfig() {
  Value::Map document;
  StatusCode status = LoadStoredConfig(document);
  if (status != StatusCode::Success) return status;
  AppliedPolicyState state;
  document.GetAtPath("inputs[0].policy.id", state.policyId);
  state.policyName = "policy " + state.policyId;
  document.GetString("revision", state.agentRevision);
  AppliedPolicyState::Set(state);
  std::lock_guard locked(lock);
  ++applied;
  policyState = 2;
  return StatusCode::Success;
}

StatusCode RecordingHost::ReapplyPolicy(Value::Map& status) {
  std::lock_guard locked(lock);
  if (!reapplyIsolation.empty())
    status.SetAtPath("Zivededi.policy.applied.response.configurations.host_isolation.status", true, reapplyIsolation);
  return reapplyStatus;
}

int32_t RecordingHost::PolicyState() {
  std::lock_guard locked(lock);
  return policyState;
}

void RecordingHost::SetPolicyState(int32_t state) {
  std::lock_guard locked(lock);
  policyState = state;
}

void RecordingHost::SetAgentDisconnected(bool disconnected) {
  std::lock_guard locked(lock);
  reloads.push_back(disconnected ? "disconnected" : "connected");
}

void RecordingHost::RequestReapply() {
  std::lock_guard locked(lock);
  reloads.push_back("reapply");
}

std::string RecordingHost::AgentId() {
  std::lock_guard locked(lock);
  return agentId;
}

void RecordingHost::RequestShutdown() {
  std::lock_guard locked(lock);
  ++shutdowns;
}

StatusCode RecordingHost::RecordIsolation(const Value::Map&, const std::string& command) {
  std::lock_guard locked(lock);
  isolations.push_back(command);
  return isolationStatus;
}

void RecordingHost::RunResponseAction(const AgentComms::ResponseActionCall& call) {
  std::lock_guard locked(lock);
  actions.push_back(call);
}

StatusCode RecordingHost::CheckUpload(const Value::Map& data, AgentComms::ResponseActionCall& call) {
  Value::Map parameters;
  if (data.GetMap("parameters", parameters) != StatusCode::Success) return StatusCode::InvalidInput;
  return parameters.GetString("file_name", call.path);
}

void RecordingHost::RunUpload(const Value::Map&, const AgentComms::ResponseActionCall& call) {
  std::lock_guard locked(lock);
  actions.push_back(call);
}

void RecordingHost::SendDocument(const Value::Map& document) {
  std::lock_guard locked(lock);
  sent.push_back(document.ToJson());
}

void RecordingHost::RequestMetadata() {
  std::lock_guard locked(lock);
  ++metadata;
}

StatusCode RecordingHost::CollectDiagnostics(std::vector<AgentComms::DiagnosticFile>& files, bool includeCpu) {
  std::lock_guard locked(lock);
  diagnosticsCpu.push_back(includeCpu);
  files = diagnostics;
  return diagnosticsStatus;
}

StatusCode RecordingHost::SendUnenroll() {
  std::lock_guard locked(lock);
  ++unenrolls;
  return StatusCode::Success;
}

std::string RecordingHost::Stored() const {
  std::lock_guard locked(lock);
  return stored;
}

int RecordingHost::Applied() const {
  std::lock_guard locked(lock);
  return applied;
}

BootstrapPeer::BootstrapPeer(std::string path, std::string payload, Mode mode, uid_t uid)
    : path_(std::move(path)), payload_(std::move(payload)), mode_(mode) {
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  unlink(path_.c_str());
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("bind " + path_);
  if (uid != 0) {
    // The peer's credentials are those of the process that listens.
    child_ = fork();
    if (child_ == 0) {
      if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
      listen(listener_, 8);
      Serve();
      _exit(0);
    }
    return;
  }
  listen(listener_, 8);
  thread_ = std::thread([this] { Serve(); });
}

BootstrapPeer::~BootstrapPeer() {
  stop_ = true;
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  if (thread_.joinable()) thread_.join();
  close(listener_);
  unlink(path_.c_str());
}

void BootstrapPeer::Serve() {
  std::vector<int> held;
  while (!stop_) {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, 20) <= 0) continue;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    if (mode_ == Mode::Silent) {
      held.push_back(fd);
      continue;
    }
    size_t written = 0;
    while (written < payload_.size()) {
      const ssize_t n = send(fd, payload_.data() + written, payload_.size() - written, MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    close(fd);
  }
  for (const int fd : held) close(fd);
}

AgentComms::Timings ShortTimings() {
  AgentComms::Timings t;
  t.connectRetryMs = 10;
  t.bootstrapReadMs = 200;
  t.bootstrapReadPauseMs = 10;
  t.bootstrapFailureMs = 10;
  t.emptyAddressMs = 10;
  t.readyDeadlineMs = 5000;
  t.readySliceMs = 50;
  t.superviseMs = 20;
  t.reopenMs = 20;
  t.failedReadMs = 5;
  t.stateReportMs = 200;
  t.shutdownReportMs = 10;
  t.agentIdWaitMs = 5;
  t.agentIdWaits = 3;
  return t;
}

}  // namespace agenttest
