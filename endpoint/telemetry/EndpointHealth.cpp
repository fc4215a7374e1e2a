#include "EndpointHealth.h"

#include <iterator>
#include <memory>
#include <mutex>

#include "AgentGlobals.h"
#include "Certificates.h"
#include "Environment.h"
#include "HttpClient.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "PlatformTime.h"
#include "StringLib.h"
#include "TraceStatus.h"

namespace EndpointHealth {

namespace {

constexpr const char* kStackVersion = "8.19.25";
constexpr uint64_t kHealthProxyKind = 3;
constexpr const char* const kAbortReasons[] = {
    "system_crash", "endpoint_crash", "reboot", "endpoint_restart",
    "policy_change", "policy_failure", "cloud", "telemetry_unreachable"};

std::mutex healthSettingsLock;
Settings& HealthSettings() {
  static Settings settings;
  return settings;
}

Settings CurrentHealthSettings() {
  std::lock_guard<std::mutex> hold(healthSettingsLock);
  return HealthSettings();
}

std::string HealthTimestamp() {
  timespec now{};
  PlatformTime::GetRealTime(now);
  return KDSUtilities::FormatTimestamp(now.tv_sec, static_cast<uint64_t>(now.tv_nsec));
}

void MoveZivedediInto(Value::Map& message, const char* key, Value::Map& source) {
  Value::Map inner;
  if (source.GetMap("Zivededi", inner) != StatusCode::Success) inner = Value::Map();
  Value::Map moved;
  moved.CopyFrom(inner);
  source.Remove("Zivededi");
  message.SetMap(key, moved);
}

void SendKind(Value::Map& message, const char* text, const char* code) {
  message.SetString("message", text);
  message.SetString("code", code);
}

}  // namespace

void Configure(Settings settings) {
  std::lock_guard<std::mutex> hold(healthSettingsLock);
  HealthSettings() = std::move(settings);
}

const char* AbortReasonText(uint32_t reason) {
  return reason < std::size(kAbortReasons) ? kAbortReasons[reason] : kAbortReasons[0];
}

uint32_t AbortReasonNumber(const std::string& text) {
  for (uint32_t i = 0; i < std::size(kAbortReasons); ++i) {
    if (text == kAbortReasons[i]) return i;
  }
  return 0;
}

Value::Map BuildCommon() {
  AgentGlobals& globals = AgentGlobals::Instance();
  Value::Map message;
  message.SetString("@timestamp", HealthTimestamp());
  Value::Map cluster;
  cluster.SetString("id", AppliedPolicyState::Get().clusterUuid);
  message.SetMap("cluster", cluster);
  Value::Map agent;
  agent.SetString("build", Environment::GetVersionBanner());
  agent.SetString("type", "endpoint");
  agent.SetString("version", kStackVersion);
  agent.SetString("id", globals.AgentId.Get());
  message.SetMap("agent", agent);
  Value::Map host;
  host.SetString("architecture", Environment::GetArchitecture());
  Value::Map os;
  os.SetString("type", "linux");
  os.SetString("variant", globals.OsVariant.Get());
  os.SetString("family", globals.OsFamily.Get());
  os.SetString("platform", globals.OsFamily.Get());
  os.SetString("full", globals.OsFull.Get());
  os.SetString("kernel", globals.OsKernel.Get());
  os.SetString("name", "Linux");
  os.SetString("version", globals.OsVersion.Get());
  host.SetMap("os", os);
  message.SetMap("host", host);
  return message;
}

StatusCode BuildHealth(Value::Map& policyResponse, Value::Map& metrics, const Value::Map& alerts,
                       const std::string& reason) {
  Value::Map message = BuildCommon();
  SendKind(message, "health ping", "health");
  MoveZivedediInto(message, "policy_response", policyResponse);
  MoveZivedediInto(message, "metrics", metrics);
  if (!alerts.IsEmpty()) {
    Value::Map copy;
    copy.CopyFrom(alerts);
    message.SetMap("alerts", copy);
  }
  message.SetString("eligibility",
                    reason.empty() ? "Zivededi eligible for staged artifacts rollout" : reason);
  message.SetBool("eligible", reason.empty());
  NV_LOG(LogDebug, "Sending telemetry: %s", "health ping");
  return Post(message);
}

StatusCode SendBegin() {
  Value::Map message = BuildCommon();
  SendKind(message, "applying staged artifacts", "begin");
  NV_LOG(LogDebug, "Sending telemetry: %s", "applying staged artifacts");
  return Post(message);
}

StatusCode SendEvent(uint32_t reason) {
  Value::Map message = BuildCommon();
  SendKind(message, "aborted testing staged artifacts", "abort");
  message.SetString("abort_reason", AbortReasonText(reason));
  NV_LOG(LogDebug, "Sending telemetry: %s", "aborted testing staged artifacts");
  return Post(message);
}

StatusCode Post(const Value::Map& message) {
  const Settings settings = CurrentHealthSettings();
  StatusCode result = [&]() -> StatusCode {
    const std::string override = settings.qaUrl ? settings.qaUrl() : std::string();
    const std::string url = override.empty() ? settings.defaultUrl : override;
    TlsConfig tls;
    const std::string certificate = settings.qaCertificate ? settings.qaCertificate() : "";
    if (!certificate.empty()) {
      const StatusCode loaded = tls.LoadCaBundle(certificate);
      if (loaded != StatusCode::Success) return loaded;
    }
    const std::shared_ptr<HttpClient> client = HttpClientFactory::Create();
    if (!client) return StatusCode::ExternalFailure;
    const std::string clusterId = AppliedPolicyState::Get().clusterUuid;
    if (clusterId.empty()) return StatusCode::RequestedFeatureIsNotConfigured;
    if (AgentGlobals::Instance().AgentId.Get().empty())
      return StatusCode::RequestedFeatureIsNotConfigured;
    const HttpClient::HeaderMap headers = {{"X-Norvane-Cluster-ID", clusterId},
                                           {"X-Norvane-Stack-Version", kStackVersion}};
    Certificates::AppendSystemRoots();
    const StatusCode configured =
        client->Configure({url}, tls, HttpCredentials(), kHealthProxyKind, headers, "", 300);
    if (configured != StatusCode::Success) return configured;
    HttpClient::RequestParams params;
    params.body = message.ToJson();
    params.contentType = "application/json";
    client->SetDescription("Sending endpoint health telemetry", 1);
    client->SetTimeoutMs(60000);
    client->SetResponseLimit(10485760);
    HttpClient::ResponseInfo response;
    const StatusCode sent = client->MakeRequest(HttpLib::Post, params, response);
    if (sent != StatusCode::Success) return sent;
    response.body = StringLib::ReplaceNonAscii(std::move(response.body));
    if (response.httpCode >= 200 && response.httpCode <= 299) return StatusCode::Success;
    NV_LOG(LogError, "Failure HTTP code: %ld", static_cast<long>(response.httpCode));
    if (!response.headers.empty() || !response.body.empty()) {
      NV_LOG(LogError, "Message: [%s] %s", response.headers.c_str(), response.body.c_str());
    }
    return StatusCode::HttpNon200;
  }();
  if (result != StatusCode::Success) {
    NV_LOG(LogError, "Failed to send endpoint health telemetry: %s", StatusCode::GetName(result));
  }
  return result;
}

}  // namespace EndpointHealth
