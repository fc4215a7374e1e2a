#include <chrono>

#include "Certificates.h"
#include "CloudServices.h"
#include "Log.h"
#include "ProxySettings.h"
#include "ReputationLookups.h"
#include "TraceStatus.h"

namespace {

std::vector<std::string> ReadFieldsToCache(const Value::Map& answer) {
  std::vector<std::string> fields;
  if (answer.GetStringVector("fields_to_cache", fields) != StatusCode::Success) fields.clear();
  return fields;
}

void ReadSampleRequests(const Value::Map& answer, std::vector<SampleRequest>& out) {
  size_t count = 0;
  if (answer.GetVectorSize("to_collect", count) != StatusCode::Success) return;
  for (size_t i = 0; i < count; ++i) {
    Value::Map element;
    if (answer.GetMapFromArray("to_collect", i, element) != StatusCode::Success) continue;
    SampleRequest sample;
    element.GetBool("is_chunk_upload", sample.isChunkUpload);
    element.GetU64("offset", sample.offset);
    element.GetU64("length", sample.length);
    element.GetString("alert_field", sample.alertField);
    element.GetString("upload_url", sample.uploadUrl);
    element.GetString("collect_api_provider", sample.collectApiProvider);
    if (sample.alertField.empty() || sample.uploadUrl.empty()) {
      NV_LOG(LogTrace, "Empty collect sample field [%s] or path [%s]", sample.alertField.c_str(),
             sample.uploadUrl.c_str());
      continue;
    }
    // The answer names where the package goes: never anywhere but over TLS.
    if (sample.uploadUrl.rfind("https://", 0) != 0) {
      NV_LOG(LogTrace, "Sample upload URL is not https, entry dropped");
      continue;
    }
    out.push_back(std::move(sample));
  }
}

int32_t VerdictOf(const std::string& conclusion) {
  if (conclusion == "block") return VerdictBlock;
  if (conclusion == "exception") return VerdictException;
  return VerdictNone;
}

}  // namespace

std::shared_ptr<HttpClient> CloudServices::ClientForLookup(std::string& path) {
  ScopedLock hold(configLock_);
  path = lookupPath_;
  if (client_) return client_;
  client_ = HttpClientFactory::Create();
  if (!client_) {
    NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
    return nullptr;
  }
  // Default TLS settings trust the host's roots, read when they changed.
  Certificates::AppendSystemRoots();
  // A client whose configuration failed stays: later lookups use it until the next policy.
  const StatusCode configured =
      client_->Configure({baseUrl_}, tls_, HttpCredentials(), ProxyKindReputation, headers_, "",
                         environment_.asyncTimeoutSeconds);
  if (configured != StatusCode::Success) {
    NV_TRACE_CLEANUP(configured);
    return nullptr;
  }
  return client_;
}

int32_t CloudServices::Lookup(ReputationRequest& request, bool synchronous) {
  request.collect.clear();
  const std::shared_ptr<ReputationCacheSet> caches = CacheSet();
  if (caches) {
    const int32_t cached = caches->Find(request, environment_.monotonicMs());
    if (cached != VerdictNone) return cached;
  }
  std::string path;
  const std::shared_ptr<HttpClient> client = ClientForLookup(path);
  if (!client) return VerdictNone;
  if (request.source == AlertSourceRules) {
    path += "rules/" + request.ruleId;
  } else {
    path += std::string("event-codes/") + AlertSourceName(request.source);
  }
  Value::Map body;
  Value::Map document;
  document.CopyFrom(request.document);
  body.SetMap("alert", document);
  HttpClient::RequestParams params;
  params.path = path;
  params.body = body.ToJson();
  params.contentType = "application/json";
  NV_LOG(LogTrace, "Reputation lookup for %s", path.c_str());

  const auto started = std::chrono::steady_clock::now();
  if (synchronous) client->SetTimeoutMs(environment_.syncTimeoutMs);
  client->SetResponseLimit(environment_.responseLimitBytes);
  HttpClient::ResponseInfo response;
  const StatusCode sent = client->MakeRequest(HttpLib::Post, params, response);
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
  if (sent == StatusCode::TooBig) {
    NV_LOG(LogDebug, "Reputation lookup returned too much data");
    return VerdictNone;
  }
  if (sent == StatusCode::Timeout || sent == StatusCode::Success) {
    ReputationLookups::Record(request.source, static_cast<uint64_t>(elapsedMs),
                              sent == StatusCode::Timeout);
  }
  if (sent != StatusCode::Success) {
    NV_TRACE_CLEANUP(sent);
    return VerdictNone;
  }
  if (response.httpCode == 200 && !response.body.empty()) {
    Value::Map answer;
    const StatusCode parsed = answer.ParseJson(response.body, false);
    if (parsed != StatusCode::Success) {
      NV_TRACE_CLEANUP(parsed);
      return VerdictNone;
    }
    std::string conclusion;
    answer.GetString("conclusion", conclusion);
    const int32_t verdict = VerdictOf(conclusion);
    if (caches) {
      caches->Store(request, ReadFieldsToCache(answer), verdict, environment_.monotonicMs());
    }
    ReadSampleRequests(answer, request.collect);
    return verdict;
  }
  if (response.httpCode != 200 && response.httpCode != 404) {
    NV_LOG(LogTrace, "Unknown Reputation response code: %ld", static_cast<long>(response.httpCode));
  }
  NV_TRACE_CLEANUP(StatusCode::CouldNotCreateAValidResponse);
  return VerdictNone;
}
