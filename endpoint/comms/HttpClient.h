#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HttpLib.h"
#include "Mutex.h"
#include "StatusCode.h"
#include "TlsConfig.h"

class WaitEvent;

// An empty item is not used. apiKey is sent after "ApiKey " as the server expects it.
struct HttpCredentials {
  std::string username;
  std::string password;
  std::string apiKey;
};

// The one HTTP(S) client of the agent: base URLs, TLS settings, credentials and default headers
// configured once, a few options per request, and a transport that walks the proxy candidates.
class HttpClient {
 public:
  struct RequestParams {
    std::string path;
    std::string query;
    std::string body;
    std::string contentType;
  };

  struct ResponseInfo {
    int64_t httpCode = 0;
    std::string headers;
    std::string body;
    int64_t transferCode = 0;
    std::string errorText;
  };

  using HeaderMap = std::map<std::string, std::string>;

  explicit HttpClient(std::shared_ptr<CurlWrapper> transport);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  StatusCode Configure(const std::vector<std::string>& baseUrls, const TlsConfig& tls,
                       const HttpCredentials& credentials, uint64_t proxyKind,
                       const HeaderMap& headers, const std::string& userAgent,
                       uint32_t timeoutSeconds);

  // Each setter opens the calling thread's request sequence, which MakeRequest closes.
  HttpClient& SetDescription(const std::string& text, uint32_t logMode);
  void SetCompressBody();
  void SetResponseLimit(uint64_t bytes);
  void SetTimeoutMs(uint32_t ms);
  void SetRetryOn429(std::shared_ptr<WaitEvent> event, uint32_t count,
                     uint32_t initialWaitSeconds);
  void SetRequestHeaders(const HeaderMap& headers);
  // Every later transfer of this client ends with Canceled once the event's stop flag is set.
  void SetCancelEvent(std::shared_ptr<WaitEvent> event);

  // 0 whenever an HTTP response arrived, whatever its code (429 aside).
  StatusCode MakeRequest(uint32_t method, const RequestParams& params, ResponseInfo& response);
  uint32_t NextBaseUrl();

  // "Norvane-Zivededi/<version> (linux; <arch>; <revision>; <date> 00:00:00 +0000 UTC)".
  static std::string BuildUserAgent();
  // The user agent's word for a host architecture name.
  static std::string UserAgentArchitecture(const std::string& name);

  // The transport as the last configuration left it; for tests and benchmarks.
  CurlWrapper& Transport() { return *transport_; }

 private:
  StatusCode ApplySettings();
  void OpenSequence();
  void ResetRequestOptions();

  bool configured_ = false;
  bool held_ = false;
  Mutex lock_;
  std::string userAgent_;
  HttpCredentials credentials_;
  std::vector<std::string> baseUrls_;
  HeaderMap headers_;
  TlsConfig tls_;
  std::shared_ptr<CurlWrapper> transport_;
  uint64_t proxyKind_ = 0;
  uint32_t timeoutMs_ = 300000;
  uint32_t baseUrlIndex_ = 0;
  uint64_t responseLimit_ = 524288000;

  std::string description_ = "Making HTTP request";
  uint32_t logMode_ = 1;
  std::shared_ptr<WaitEvent> retryEvent_;
  uint32_t retryCount_ = 0;
  uint32_t retryInitialWait_ = 0;
  bool compressBody_ = false;
  HeaderMap requestHeaders_;
  std::shared_ptr<WaitEvent> cancelEvent_;
  uint32_t timeoutOverrideMs_ = 0;
  uint64_t responseLimitOverride_ = 0;
};

namespace HttpClientFactory {

// A new, unconfigured client with its own registered transport.
std::shared_ptr<HttpClient> Create();

}  // namespace HttpClientFactory
