#include <curl/curl.h>

#include "AgentGlobals.h"
#include "Certificates.h"
#include "CloudServices.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "ProxySettings.h"
#include "TraceStatus.h"

namespace {

constexpr uint32_t kAuditTimeoutSeconds = 300;
constexpr uint64_t kAuditResponseLimit = 10485760;

}  // namespace

StatusCode CloudServices::SendUnenroll() {
  const int64_t seconds = environment_.wallSeconds();
  const std::shared_ptr<HttpClient> client = HttpClientFactory::Create();
  if (!client) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  const HttpClient::HeaderMap headers = {{"Norvane-Api-Version", "2023-06-01"}};
  std::vector<std::string> hosts;
  HttpCredentials credentials;
  TlsConfig tls;
  {
    const auto settings = Settings();
    hosts = settings->server.hosts;
    credentials.apiKey = settings->server.accessApiKey;
    tls = settings->server.tls;
  }
  if (hosts.empty()) NV_RETURN_TRACED(StatusCode::InvalidUrl);
  Certificates::AppendSystemRoots();
  const StatusCode configured = client->Configure(hosts, tls, credentials, ProxyKindHubrik, headers,
                                                  "", kAuditTimeoutSeconds);
  if (configured != StatusCode::Success) NV_RETURN_TRACED(configured);
  const std::string agentId = AgentGlobals::Instance().AgentId.Get();
  if (agentId.empty()) NV_RETURN_TRACED(StatusCode::InvalidState);

  Value::Map body;
  body.SetString("reason", "orphaned");
  body.SetString("timestamp", KDSUtilities::FormatTimestamp(seconds, 0));
  HttpClient::RequestParams params;
  params.path = "/api/hubrik/agents/" + agentId + "/audit/unenroll";
  params.body = body.ToJson();
  params.contentType = "application/json";

  NV_LOG(LogInfo, "Zivededi service cannot communicate with Agent, sending Audit message");
  for (;;) {
    client->SetResponseLimit(kAuditResponseLimit);
    HttpClient::ResponseInfo response;
    const StatusCode sent = client->MakeRequest(HttpLib::Post, params, response);
    if (sent == StatusCode::TooBig) {
      NV_LOG(LogError, "Audit API returned too much data");
      return StatusCode::TooBig;
    }
    const long code = static_cast<long>(response.httpCode);
    if (sent == StatusCode::Success && (code == 200 || code == 409)) {
      NV_LOG(LogInfo, "Hubrik has been notified about orphaned Zivededi, HTTP %ld", code);
      return StatusCode::Success;
    }
    if (sent == StatusCode::Success && code == 401) {
      // The key was refused: another host of the same deployment refuses it too, and the
      // report did not arrive.
      NV_LOG(LogError, "Audit API unauthorized: HTTP %ld, body: %s", code, response.body.c_str());
      NV_RETURN_TRACED(StatusCode::NotPermitted);
    }
    NV_TRACE_CLEANUP(StatusCode::Unreachable);
    NV_LOG(LogDebug, "Audit API failed: HTTP %ld, body: %s", code, response.body.c_str());
    if (response.transferCode != 0) {
      NV_LOG(LogDebug, "Audit API failed (cURL): %s: %s",
             curl_easy_strerror(static_cast<CURLcode>(response.transferCode)),
             response.errorText.c_str());
    }
    if (client->NextBaseUrl() == 0) return StatusCode::Unreachable;
  }
}
