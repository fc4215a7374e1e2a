#include "HttpClient.h"

#include <algorithm>

#include "Condition.h"
#include "Log.h"
#include "TlsCipherSuites.h"

namespace {

int64_t MaximumVersionFlag(uint16_t protocol) {
  switch (protocol) {
    case TlsConfig::Tls10: return 0x40000;
    case TlsConfig::Tls11: return 0x50000;
    case TlsConfig::Tls12: return 0x60000;
    case TlsConfig::Tls13: return 0x70000;
    default: return 0;
  }
}

void Join(std::string& list, std::string_view name) {
  if (!list.empty()) list += ':';
  list += name;
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<CurlWrapper> transport) : transport_(std::move(transport)) {}

StatusCode HttpClient::Configure(const std::vector<std::string>& baseUrls, const TlsConfig& tls,
                                 const HttpCredentials& credentials, uint64_t proxyKind,
                                 const HeaderMap& headers, const std::string& userAgent,
                                 uint32_t timeoutSeconds) {
  ScopedLock hold(lock_);
  baseUrlIndex_ = 0;
  baseUrls_ = baseUrls;
  tls_ = tls;
  credentials_ = credentials;
  proxyKind_ = proxyKind;
  headers_ = headers;
  userAgent_ = userAgent;
  timeoutMs_ = timeoutSeconds * 1000u;
  headers_["x-norvane-product-origin"] = "ostrel-sentinel";
  return ApplySettings();
}

StatusCode HttpClient::ApplySettings() {
  ScopedLock hold(lock_);
  CurlWrapper& t = *transport_;
  t.ResetSettings();
  t.verifyPeer = tls_.verifyPeer;
  t.verifyHost = tls_.verifyHostname;
  t.proxyKind = proxyKind_;
  t.timeoutMs = timeoutMs_;
  if (tls_.verifyPeer || tls_.verifyHostname) {
    t.caText = tls_.FullCaBundle();
    if (!tls_.caSha256.empty()) {
      t.pinnedPublicKey = tls_.caSha256.rfind("sha256//", 0) == 0 ? tls_.caSha256
                                                                   : "sha256//" + tls_.caSha256;
    }
    if (!tls_.certificate.empty() && !tls_.key.empty()) {
      t.clientCertificate = tls_.certificate;
      t.clientKey = tls_.key;
    }
    std::vector<uint16_t>& protocols = tls_.supportedProtocols;
    if (!protocols.empty()) {
      std::sort(protocols.begin(), protocols.end());
      const uint16_t minimum = protocols.front();
      t.tlsVersion = (minimum < 4 ? minimum + 4 : 0) | MaximumVersionFlag(protocols.back());
      if (protocols.size() > 2)
        NV_LOG(LogWarning,
               "More than 2 TLS versions specified, only the first and last will be used as min "
               "and max.");
    }
    for (uint16_t code : tls_.cipherSuites) {
      Join(code >= TlsCipherSuites::kFirstTls13Id && code <= 26 ? t.tls13Suites : t.cipherList,
           TlsCipherSuites::GetOpenSslName(code));
    }
    for (uint16_t code : tls_.curveTypes) Join(t.curves, TlsConfig::CurveName(code));
  }
  t.username = credentials_.username;
  t.password = credentials_.password;
  if (!credentials_.apiKey.empty()) headers_["Authorization"] = "ApiKey " + credentials_.apiKey;
  t.userAgent = userAgent_;
  configured_ = true;
  return StatusCode::Success;
}

void HttpClient::OpenSequence() {
  // held_ is only read by the thread that holds the lock.
  if (lock_.HoldCount() > 0 && held_) return;
  lock_.Lock();
  held_ = true;
}

HttpClient& HttpClient::SetDescription(const std::string& text, uint32_t logMode) {
  OpenSequence();
  if (!text.empty()) description_ = text;
  logMode_ = logMode;
  return *this;
}

void HttpClient::SetCompressBody() {
  OpenSequence();
  compressBody_ = true;
}

void HttpClient::SetResponseLimit(uint64_t bytes) {
  OpenSequence();
  responseLimitOverride_ = bytes;
}

void HttpClient::SetTimeoutMs(uint32_t ms) {
  OpenSequence();
  timeoutOverrideMs_ = ms;
}

void HttpClient::SetRetryOn429(std::shared_ptr<WaitEvent> event, uint32_t count,
                               uint32_t initialWaitSeconds) {
  OpenSequence();
  retryEvent_ = std::move(event);
  retryCount_ = count;
  retryInitialWait_ = initialWaitSeconds;
}

void HttpClient::SetRequestHeaders(const HeaderMap& headers) {
  OpenSequence();
  requestHeaders_ = headers;
}

void HttpClient::SetCancelEvent(std::shared_ptr<WaitEvent> event) {
  ScopedLock hold(lock_);
  cancelEvent_ = std::move(event);
}

void HttpClient::ResetRequestOptions() {
  description_ = "Making HTTP request";
  logMode_ = 1;
  retryEvent_.reset();
  retryCount_ = 0;
  retryInitialWait_ = 0;
  compressBody_ = false;
  requestHeaders_.clear();
  timeoutOverrideMs_ = 0;
  responseLimitOverride_ = 0;
}

StatusCode HttpClient::MakeRequest(uint32_t method, const RequestParams& params,
                                   ResponseInfo& response) {
  response = ResponseInfo{};
  OpenSequence();
  StatusCode status = [&]() -> StatusCode {
    if (!configured_) return StatusCode::NotInitialized;
    if (baseUrls_.empty()) return StatusCode::InvalidUrl;
    std::string url = baseUrls_[baseUrlIndex_ % baseUrls_.size()];
    if (!url.empty() && url.back() == '/') url.pop_back();
    if (!params.path.empty()) {
      if (params.path.front() != '/') url += '/';
      url += params.path;
    }
    if (!params.query.empty()) {
      if (params.query.front() != '?') url += '?';
      url += params.query;
    }
    if (url.empty()) return StatusCode::InvalidParameter;

    CurlWrapper& t = *transport_;
    t.headers = headers_;
    if (!params.contentType.empty()) {
      t.headers["Content-Type"] = params.contentType;
    } else if (t.headers.count("Content-Type") == 0) {
      // An empty value keeps libcurl from sending its form content type with bodies.
      t.headers["Content-Type"] = "";
    }
    for (const auto& [name, value] : requestHeaders_) t.headers[name] = value;
    t.retryEvent.reset();
    if (retryEvent_) {
      t.retryEvent = retryEvent_;
      t.retryCount = retryCount_;
      t.retryInitialWait = retryInitialWait_;
    }
    t.cancelEvent = cancelEvent_;
    t.timeoutMs = timeoutOverrideMs_ != 0 ? timeoutOverrideMs_ : timeoutMs_;
    t.responseLimit = responseLimitOverride_ != 0 ? responseLimitOverride_ : responseLimit_;
    t.secure = url.rfind("https://", 0) == 0;

    HttpLib::TransportRequest request;
    request.method = method;
    request.compressBody = compressBody_;
    request.url = std::move(url);
    request.body = params.body;
    StatusCode result = StatusCode::Success;
    for (int attempt = 0; attempt < 2; ++attempt) {
      result = t.PerformWithProxies(request, description_, logMode_);
      if (result != StatusCode::CertificateVerificationFailed) break;
      bool added = false;
      for (const HttpLib::PemItem& item : request.peerCertificates)
        added = tls_.AddSessionCa(item.pem, item.sha256) || added;
      if (!added) break;
      t.caText = tls_.FullCaBundle();
    }
    response.httpCode = request.httpCode;
    response.transferCode = static_cast<int64_t>(request.transferCode);
    response.errorText = std::move(request.errorText);
    if (result == StatusCode::Success) {
      response.headers = std::move(request.responseHeaders);
      response.body = std::move(request.responseBody);
    }
    return result;
  }();
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  ResetRequestOptions();
  held_ = false;
  lock_.Unlock();
  return status;
}

uint32_t HttpClient::NextBaseUrl() {
  ScopedLock hold(lock_);
  if (!baseUrls_.empty())
    baseUrlIndex_ = static_cast<uint32_t>((baseUrlIndex_ + 1ull) % baseUrls_.size());
  return baseUrlIndex_;
}

namespace HttpClientFactory {

std::shared_ptr<HttpClient> Create() {
  auto client = std::make_shared<HttpClient>(std::make_shared<CurlWrapper>());
  NV_LOG(LogTrace, "HTTP client uses the curl transport, type %u", client->Transport().Type());
  return client;
}

}  // namespace HttpClientFactory
