#include "TrovexClient.h"

#include <map>

#include "JsonReader.h"
#include "Log.h"
#include "ProxySettings.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "TrovexTagline.h"
#include "Value.h"

namespace Comms {

namespace {

constexpr const char* kDescription = "Making HTTP request to Trovex";

StatusCode ParseJson(const std::string& text, Value::Map& out) {
  return Value::JsonDeserializer::Parse(text.c_str(), text.size(), out, false);
}

// A member that is present and a JSON string.
bool StringMember(const Value::Map& map, const char* key, std::string& out) {
  const Value::Ptr* found = map.Find(key);
  if (!found || !*found || (*found)->GetType() != Value::Type::String) return false;
  return (*found)->GetString(out) == StatusCode::Success;
}

const Value::Map* MapOf(const Value::Ptr* value) {
  if (!value || !*value || (*value)->GetType() != Value::Type::Map) return nullptr;
  return static_cast<const Value::Map*>(value->get());
}

std::string ActionLine(const std::string& index) {
  std::string escaped;
  if (StringLib::EscapeJsonString(index, escaped) != StatusCode::Success) escaped = index;
  return "{\"create\":{\"_index\":\"" + escaped + "\"}}\n";
}

}  // namespace

std::shared_ptr<TrovexClient> TrovexClient::Create(const TrovexSettings& settings,
                                                   const TlsConfig& tls, const OutputState& state) {
  if (settings.hosts.empty()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidConfiguration);
    return nullptr;
  }
  auto client =
      std::make_shared<TrovexClient>(settings, tls, state, HttpClientFactory::Create());
  if (client->ConfigureStatus() != StatusCode::Success) return nullptr;
  return client;
}

TrovexClient::TrovexClient(const TrovexSettings& settings, const TlsConfig& tls,
                           const OutputState& state, std::shared_ptr<HttpClient> http)
    : http_(std::move(http)),
      state_(state),
      bulkMaxSize_(settings.bulkMaxSize),
      hostCount_(settings.hosts.size()) {
  HttpCredentials credentials{settings.username, settings.password, {}};
  if (!settings.apiKey.empty()) StringLib::Base64EncodeTo(settings.apiKey, credentials.apiKey);
  HttpClient::HeaderMap headers{{"Content-Type", "application/x-ndjson"}};
  if (settings.serverless) {
    headers["Accept"] = "application/vnd.trovex+json;compatible-with=8";
    headers["Content-Type"] = "application/vnd.trovex+json;compatible-with=8";
  }
  configured_ = http_->Configure(settings.hosts, tls, credentials, ProxyKindOutput, headers, "",
                                 settings.timeoutSeconds);
  if (configured_ != StatusCode::Success) NV_TRACE_CLEANUP(configured_);
}

void TrovexClient::NextHost() { hostIndex_ = http_->NextBaseUrl(); }

StatusCode TrovexClient::Get(const std::string& path, HttpClient::ResponseInfo& response) {
  http_->SetDescription(kDescription, 1);
  http_->SetResponseLimit(kRootResponseLimit);
  return http_->MakeRequest(HttpLib::Get, {path, "pretty", "", ""}, response);
}

StatusCode TrovexClient::CheckAlive(int64_t& httpCode, int64_t& transferCode, std::string& body,
                                    bool health) {
  NV_LOG(LogDebug, "Checking if Trovex is alive");
  HttpClient::ResponseInfo response;
  StatusCode status = Get("", response);
  httpCode = response.httpCode;
  transferCode = response.transferCode;
  body = response.body;
  // The transport reports an unretried 429 as a failed download; it still is an answer.
  if (httpCode == 429 && status != StatusCode::TooBig) {
    NV_LOG(LogError, "Trovex responded with HTTP 429 Too Many Requests");
    return StatusCode::TooManyRequests;
  }
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    if (status == StatusCode::TooBig) NV_LOG(LogError, "Trovex status returned too much data");
    return status;
  }
  NV_LOG(LogDebug, "Trovex response:\n %s", body.c_str());
  if (httpCode != 200) {
    NV_LOG(LogError, "Trovex responded with non 200 HTTP Code (%ld)", static_cast<long>(httpCode));
    return StatusCode::HttpNon200;
  }
  Value::Map root;
  std::string tagline;
  if (ParseJson(body, root) != StatusCode::Success || !StringMember(root, "tagline", tagline) ||
      tagline != kTrovexTagline) {
    NV_LOG(LogError, "Response from Trovex doesn't match expected. Response:\n %s", body.c_str());
    return StatusCode::InvalidResponseBody;
  }
  if (!health) return StatusCode::Success;

  HttpClient::ResponseInfo healthAnswer;
  status = Get("_cluster/health", healthAnswer);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    if (status == StatusCode::TooBig) NV_LOG(LogError, "Trovex cluster status returned too much data");
    return status;
  }
  NV_LOG(LogDebug, "Trovex health response:\n %s", healthAnswer.body.c_str());
  Value::Map cluster;
  std::string colour;
  if (ParseJson(healthAnswer.body, cluster) == StatusCode::Success &&
      StringMember(cluster, "status", colour) && colour != "red")
    return StatusCode::Success;
  NV_LOG(LogError, "Response from Trovex doesn't match expected. Response:\n %s",
         healthAnswer.body.c_str());
  return StatusCode::HealthStatusError;
}

StatusCode TrovexClient::AliveStatus(uint64_t& httpCode) {
  if (alive_) {
    httpCode = 200;
    return StatusCode::Success;
  }
  int64_t code = 0;
  int64_t transfer = 0;
  std::string body;
  const StatusCode status = CheckAlive(code, transfer, body, false);
  httpCode = static_cast<uint64_t>(code);
  if (status == StatusCode::Success) {
    alive_ = true;
    return status;
  }
  NV_TRACE_CLEANUP(status);
  NextHost();
  return status;
}

bool TrovexClient::IsAlive(uint64_t& httpCode) { return AliveStatus(httpCode) == StatusCode::Success; }

bool TrovexClient::IsAlive(int32_t& status) {
  uint64_t code = 0;
  status = AliveStatus(code);
  return status == StatusCode::Success;
}

// Pairs each item with the next document still at the current position: 201 delivers it,
// 429 leaves it pending, anything else rejects it.
StatusCode TrovexClient::ReadItems(const std::string& answer, DocumentList& pending,
                                   DocumentList& sent, bool& refused) {
  Value::Map root;
  ParseJson(answer, root);
  Value::Vector* items = nullptr;
  StatusCode status = root.GetVector("items", items);
  if (status != StatusCode::Success) return status;
  size_t at = 0;
  for (size_t i = 0; i < items->Size() && at < pending.size(); ++i) {
    const Value::Map* item = MapOf(&items->Elements()[i]);
    if (!item) return StatusCode::InvalidOperation;
    const Value::Map* create = MapOf(item->Find("create"));
    if (!create) {
      pending[at++]->rejected = true;
      continue;
    }
    uint64_t code = 0;
    status = create->GetU64("status", code);
    if (status != StatusCode::Success) return status;
    if (code == 201) {
      sent.push_back(pending[at]);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
      continue;
    }
    std::string reason = "unknown";
    if (const Value::Map* error = MapOf(create->Find("error"))) {
      std::string text;
      if (StringMember(*error, "reason", text)) reason = text;
    }
    const DataStreamDocument& document = *pending[at];
    NV_LOG(LogDebug, "Failed to create in index (%s) json (%s) reason (%s) status (%u)",
           document.index.c_str(), document.document.c_str(), reason.c_str(),
           static_cast<unsigned>(code));
    if (code != 429) {
      pending[at]->rejected = true;
      refused = true;
    }
    ++at;
  }
  return StatusCode::Success;
}

StatusCode TrovexClient::Send(DocumentList& pending, DocumentList& sent, std::string& lastId) {
  std::string body;
  size_t count = 0;
  size_t size = 0;
  for (const auto& document : pending) {
    if (count == bulkMaxSize_) {
      NV_LOG(LogDebug, "Not sending all documents, batch size has reached bulk_max_size (%zu)",
             count);
      break;
    }
    std::string entry = ActionLine(document->index);
    entry += document->document;
    entry += '\n';
    size += entry.size();
    if (count > 0 && size > kMaxBulkBytes) {
      NV_LOG(LogDebug, "Not sending all documents; size (%zu) exceeded max byte size (%zu)", size,
             kMaxBulkBytes);
      break;
    }
    body += entry;
    ++count;
  }

  http_->SetDescription(kDescription, 1);
  http_->SetCompressBody();
  http_->SetResponseLimit(state_.maxResponseSize.load());
  HttpClient::ResponseInfo response;
  StatusCode status = http_->MakeRequest(HttpLib::Post, {"/_bulk", "", body, ""}, response);
  alive_ = false;
  StatusCode result = StatusCode::Success;
  bool refused = false;
  Value::Map answer;
  if (status == StatusCode::TooBig) {
    NV_LOG(LogError, "Trovex post returned too much data");
    result = status;
  } else if (response.httpCode == 429) {
    // Reported by the transport as a failure, an answer all the same.
    NV_LOG(LogError, "Trovex bulk api failed: HTTP 429 Too Many Requests");
    result = StatusCode::TooManyRequests;
  } else if (status == StatusCode::Success && response.httpCode != 200) {
    NV_LOG(LogError, "Trovex bulk api failed: HTTP Status Code (%ld): %s",
           static_cast<long>(response.httpCode), response.body.c_str());
    result = StatusCode::HttpNon200;
  } else if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    result = status;
  } else if (response.body.empty()) {
    NV_LOG(LogError, "Empty response from Trovex");
    result = StatusCode::InvalidState;
  } else if ((result = ParseJson(response.body, answer)) != StatusCode::Success) {
    NV_LOG(LogError, "Failed to parse response json : %s", response.body.c_str());
  } else {
    alive_ = true;
    bool errors = false;
    const Value::Ptr* found = answer.Find("errors");
    if (!found || !*found || (*found)->GetType() != Value::Type::Bool) {
      result = StatusCode::NotFound;
    } else if ((*found)->GetBool(errors); !errors) {
      sent.insert(sent.end(), pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
    } else {
      result = ReadItems(response.body, pending, sent, refused);
    }
  }

  DocumentList done = sent;
  for (auto it = pending.begin(); it != pending.end();) {
    if (!(*it)->rejected) {
      ++it;
      continue;
    }
    NV_LOG(LogDebug, "Dropping rejected document: (%s)", (*it)->document.c_str());
    done.push_back(*it);
    it = pending.erase(it);
  }
  RaiseMark(lastId, done, pending);

  std::map<std::string, size_t> perIndex;
  for (const auto& document : sent) ++perIndex[document->index];
  for (const auto& [index, n] : perIndex)
    NV_LOG(LogDebug, "Sent %zu documents to %s", n, index.c_str());

  if (result != StatusCode::Success || refused) NextHost();
  return result;
}

}  // namespace Comms
