#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "StatusCode.h"

class ProxySettings;
class WaitEvent;

namespace HttpLib {

struct PemItem {
  std::string pem;
  std::string sha256;
  int32_t kind = 1;  // 1 CA certificate, 2 client certificate, 3 client key
};

struct TlsContextData {
  std::vector<PemItem> items;
  std::vector<PemItem> captured;
};

enum Method : uint32_t { Get = 1, Post = 2, Head = 3, Delete = 4, Put = 5 };

struct TransportRequest {
  uint32_t method = Get;
  bool compressBody = false;
  std::string url;
  // The caller's bytes, sent without a copy; they outlive the request.
  std::string_view body;
  int64_t httpCode = 0;
  std::string responseHeaders;
  std::string responseBody;
  uint32_t retries429 = 0;
  std::vector<PemItem> peerCertificates;
  uint64_t transferCode = 0;
  std::string errorText;
};

// Seams for the tests: the monotonic clock of the cancel mark and the wait between 429 retries.
using ClockFn = uint64_t (*)();
using RetryWaitFn = std::function<uint8_t(WaitEvent& event, uint32_t seconds)>;
void SetClock(ClockFn clock);
void SetRetryWait(RetryWaitFn wait);

void CancelAllSessions();
// The cancel mark, 0 when sessions are not cancelled.
uint64_t CancelMark();
std::string StatusText(int64_t code);
std::string GetStatusText(uint64_t code);
// "sig" query parameters shown as "sig=REDACTED".
std::string LoggedUrl(const std::string& url);
StatusCode GzipCompress(std::string_view input, std::string& output);
// The same into buffer, whose storage is kept for the next call; the result is its first
// produced bytes.
StatusCode GzipCompressInto(std::string_view input, std::string& buffer, size_t& produced);

}  // namespace HttpLib

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual StatusCode PerformWithProxies(HttpLib::TransportRequest& request,
                                        const std::string& description, uint32_t logMode) = 0;
  virtual uint32_t Type() const = 0;
};

// One HTTP exchange at a time over one libcurl easy handle.
class CurlWrapper : public HttpTransport {
 public:
  CurlWrapper();
  ~CurlWrapper() override;
  CurlWrapper(const CurlWrapper&) = delete;
  CurlWrapper& operator=(const CurlWrapper&) = delete;

  StatusCode PerformWithProxies(HttpLib::TransportRequest& request, const std::string& description,
                                uint32_t logMode) override;
  uint32_t Type() const override { return 1; }
  // One attempt through the proxy PerformWithProxies chose.
  StatusCode Perform(HttpLib::TransportRequest& request, uint32_t logMode);
  void ResetSettings();

  bool secure = false;
  bool verifyHost = true;
  bool verifyPeer = true;
  uint32_t timeoutMs = 10000;
  uint64_t responseLimit = 524288000;
  uint64_t proxyKind = 0;
  std::map<std::string, std::string> headers;
  std::string userAgent;
  std::string caText;
  std::string clientCertificate;
  std::string clientKey;
  std::string username;
  std::string password;
  std::string pinnedPublicKey;
  int64_t tlsVersion = 0;
  std::string cipherList;
  std::string tls13Suites;
  std::string curves;
  std::shared_ptr<WaitEvent> retryEvent;
  // A set stop flag ends the transfer within about a second.
  std::shared_ptr<WaitEvent> cancelEvent;
  uint32_t retryCount = 4;
  uint32_t retryInitialWait = 0;
  // Null: the process table.
  ProxySettings* proxyTable = nullptr;

 private:
  struct TlsMaterial {
    std::string caText, clientCertificate, clientKey, pinnedPublicKey, cipherList, tls13Suites,
        curves;
    int64_t tlsVersion = 0;
    bool verifyPeer = true, verifyHost = true;
  };
  bool TlsMaterialUnchanged() const;
  // Splits and canonicalises the PEM texts again only when they changed since the last request,
  // and then gives the request a new handle.
  void RefreshTlsMaterial();

  TlsMaterial material_;
  bool materialUsed_ = false;
  StatusCode materialStatus_ = 0;
  size_t caBlocks_ = 0;
  bool clientPair_ = false;
  HttpLib::TlsContextData tlsData_;
  std::string compressed_;
  std::recursive_mutex lock_;
  void* handle_ = nullptr;
  char errorBuffer_[256] = {};
};
