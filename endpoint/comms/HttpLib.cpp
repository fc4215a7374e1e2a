#include "HttpLib.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <atomic>
#include <cmath>

#include "CanonicalizePem.h"
#include "Condition.h"
#include "HttpClient.h"
#include "Log.h"
#include "PlatformTime.h"
#include "ProxySettings.h"

namespace HttpLib {
namespace {

struct GlobalState {
  std::mutex lock;
  uint64_t users = 0;
  int32_t initStatus = 0;
  std::atomic<uint64_t> cancelMark{0};
};

GlobalState& Global() {
  static GlobalState state;
  return state;
}

std::atomic<ClockFn> g_clock{&PlatformTime::GetMonotonicMs};

RetryWaitFn& RetryWait() {
  static RetryWaitFn wait = [](WaitEvent& event, uint32_t seconds) {
    return event.WaitSeconds(seconds);
  };
  return wait;
}

uint64_t Now() { return g_clock.load()(); }

struct BufferContext {
  uint64_t limit;
  std::string* buffer;
};

size_t AppendToBuffer(char* data, size_t size, size_t count, void* context) {
  auto* ctx = static_cast<BufferContext*>(context);
  size_t n = size * count;
  if (ctx->buffer->size() + n > ctx->limit) {
    ctx->buffer->clear();
    return 4294967295u;
  }
  ctx->buffer->append(data, n);
  return n;
}

int OnTransferProgress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  if (cancel != nullptr && static_cast<const WaitEvent*>(cancel)->IsStopped()) return 1;
  uint64_t mark = Global().cancelMark.load();
  if (mark == 0 || Now() <= mark + 10000) return 0;
  NV_LOG(LogWarning, "Canceled HTTP session");
  return 1;
}

std::string HexDigest(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

int VerifyAndCaptureChain(X509_STORE_CTX* storeContext, void* arg) {
  auto* data = static_cast<TlsContextData*>(arg);
  if (data == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return 0;
  }
  data->captured.clear();
  int result = X509_verify_cert(storeContext);
  if (result < 1) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(storeContext);
    if (chain == nullptr) NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      X509* cert = sk_X509_value(chain, i);
      BIO* bio = BIO_new(BIO_s_mem());
      if (bio == nullptr) {
        NV_LOG(LogError, "Failed to create BIO to hold peer certificate");
        break;
      }
      PEM_write_bio_X509(bio, cert);
      char* text = nullptr;
      long len = BIO_get_mem_data(bio, &text);
      data->captured.push_back({std::string(text, len), HexDigest(cert), 1});
      BIO_free(bio);
    }
  }
  return result;
}

CURLcode SetupTlsContext(CURL*, void* tlsContext, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(tlsContext);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  auto* data = static_cast<TlsContextData*>(arg);
  if (data == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return CURLE_SSL_CERTPROBLEM;
  }
  for (const PemItem& item : data->items) {
    BIO* bio = BIO_new_mem_buf(item.pem.data(), static_cast<int>(item.pem.size() & 0x7fffffff));
    if (bio == nullptr) {
      NV_TRACE_CLEANUP(StatusCode::OutOfMemory);
      return CURLE_SSL_CERTPROBLEM;
    }
    bool ok = true;
    if (item.kind == 1) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      if (store == nullptr) {
        NV_LOG(LogError, "Failed to get the current certificate store");
        ok = false;
      }
      while (X509* cert = ok ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
        if (X509_STORE_add_cert(store, cert) != 1)
          NV_LOG(LogDebug, "Failed to add a certificate to the cert store");
        X509_free(cert);
      }
    } else if (item.kind == 2) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert == nullptr) {
        NV_LOG(LogError, "Failed to read PEM formatted cert from BIO buffer");
        ok = false;
      } else {
        if (SSL_CTX_use_certificate(ctx, cert) != 1) {
          NV_LOG(LogError, "Failed to set client certificate");
          ok = false;
        }
        X509_free(cert);
      }
    } else if (item.kind == 3) {
      // An empty pass phrase callback keeps OpenSSL from prompting on a terminal.
      EVP_PKEY* key = PEM_read_bio_PrivateKey(
          bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
      if (key == nullptr) {
        NV_LOG(LogError, "Failed to read PEM formatted key from BIO buffer");
        ok = false;
      } else {
        if (SSL_CTX_use_PrivateKey(ctx, key) != 1) {
          NV_LOG(LogError, "Failed to set client key");
          ok = false;
        }
        EVP_PKEY_free(key);
      }
    } else {
      NV_TRACE_CLEANUP(-9);
      ok = false;
    }
    BIO_free(bio);
    if (!ok) {
      NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyAndCaptureChain, data);
  return CURLE_OK;
}

// Splits PEM text into its blocks, each canonicalised.
bool SplitPem(const std::string& text, std::vector<std::string>& blocks) {
  static const std::string kEnd = "-----END ";
  size_t pos = 0;
  while (true) {
    size_t begin = text.find("-----BEGIN ", pos);
    if (begin == std::string::npos) break;
    size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) return false;
    size_t close = text.find("-----", end + kEnd.size());
    if (close == std::string::npos) return false;
    pos = close + 5;
    std::string block;
    if (CanonicalizePem::Canonicalize(text.substr(begin, pos - begin), block) != 0) return false;
    blocks.push_back(block);
  }
  return !blocks.empty();
}

const char* MethodName(uint32_t method) {
  switch (method) {
    case Get: return "GET";
    case Post: return "POST";
    case Head: return "HEAD";
    case Delete: return "DELETE";
    case Put: return "PUT";
    default: return nullptr;
  }
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

void SetClock(ClockFn clock) { g_clock.store(clock != nullptr ? clock : &PlatformTime::GetMonotonicMs); }

void SetRetryWait(RetryWaitFn wait) {
  if (wait) {
    RetryWait() = std::move(wait);
  } else {
    RetryWait() = [](WaitEvent& event, uint32_t seconds) { return event.WaitSeconds(seconds); };
  }
}

void CancelAllSessions() {
  std::lock_guard<std::mutex> guard(Global().lock);
  if (Global().cancelMark.load() == 0) Global().cancelMark.store(Now());
}

uint64_t CancelMark() { return Global().cancelMark.load(); }

std::string GetStatusText(uint64_t code) {
  return curl_easy_strerror(static_cast<CURLcode>(code));
}

std::string LoggedUrl(const std::string& url) {
  size_t q = url.find('?');
  if (q == std::string::npos) return url;
  std::string out = url.substr(0, q + 1);
  size_t pos = q + 1;
  bool first = true;
  while (true) {
    size_t amp = url.find('&', pos);
    std::string param = url.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!first) out += '&';
    first = false;
    out += param.substr(0, param.find('=')) == "sig" ? "sig=REDACTED" : param;
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

StatusCode GzipCompressInto(std::string_view input, std::string& buffer, size_t& produced) {
  produced = 0;
  if (input.empty()) return StatusCode::InvalidParameter;
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return StatusCode::OutOfMemory;
  const size_t bound = deflateBound(&stream, input.size()) + 64;
  if (buffer.size() < bound) buffer.resize(bound);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
  stream.avail_out = static_cast<uInt>(buffer.size());
  int rc = deflate(&stream, Z_FINISH);
  const size_t length = buffer.size() - stream.avail_out;
  bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
  deflateEnd(&stream);
  if (!whole || length == 0) return StatusCode::CompressFailed;
  produced = length;
  return 0;
}

StatusCode GzipCompress(std::string_view input, std::string& output) {
  std::string buffer;
  size_t produced = 0;
  StatusCode status = GzipCompressInto(input, buffer, produced);
  if (status != 0) return status;
  buffer.resize(produced);
  output = std::move(buffer);
  return 0;
}

}  // namespace HttpLib

using namespace HttpLib;

CurlWrapper::CurlWrapper() {
  GlobalState& g = Global();
  std::unique_lock<std::mutex> guard(g.lock);
  if (g.users == 0) {
    if (curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {
      g.users = 1;
      g.initStatus = 0;
      g.cancelMark.store(0);
      guard.unlock();
      handle_ = curl_easy_init();
      return;
    }
    g.initStatus = StatusCode::ExternalFailure;
    g.cancelMark.store(Now());
  }
  g.users += 1;
  if (g.initStatus == 0) {
    guard.unlock();
    handle_ = curl_easy_init();
  } else {
    NV_TRACE_CLEANUP(g.initStatus);
  }
}

CurlWrapper::~CurlWrapper() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
  GlobalState& g = Global();
  std::lock_guard<std::mutex> guard(g.lock);
  if (g.users == 0) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return;
  }
  if (g.users == 1 && g.initStatus == 0) {
    g.cancelMark.store(Now());
    curl_global_cleanup();
  }
  g.users -= 1;
}

bool CurlWrapper::TlsMaterialUnchanged() const {
  const TlsMaterial& m = material_;
  return materialUsed_ && m.caText == caText && m.clientCertificate == clientCertificate &&
         m.clientKey == clientKey && m.pinnedPublicKey == pinnedPublicKey &&
         m.cipherList == cipherList && m.tls13Suites == tls13Suites && m.curves == curves &&
         m.tlsVersion == tlsVersion && m.verifyPeer == verifyPeer && m.verifyHost == verifyHost;
}

void CurlWrapper::RefreshTlsMaterial() {
  if (TlsMaterialUnchanged()) return;
  // libcurl matches cached connections on its own TLS options only, not on what the TLS
  // context callback loads: a connection verified against other CAs, or made with another
  // client certificate, must not carry a later request.
  if (materialUsed_) {
    curl_easy_cleanup(static_cast<CURL*>(handle_));
    handle_ = curl_easy_init();
  }
  material_ = {caText,      clientCertificate, clientKey,  pinnedPublicKey, cipherList,
               tls13Suites, curves,            tlsVersion, verifyPeer,      verifyHost};
  materialUsed_ = true;
  tlsData_.items.clear();
  caBlocks_ = 0;
  clientPair_ = false;
  materialStatus_ = [&]() -> StatusCode {
    if (!caText.empty()) {
      std::vector<std::string> blocks;
      if (!SplitPem(caText, blocks)) return -301;
      caBlocks_ = blocks.size();
      for (auto& block : blocks) tlsData_.items.push_back({std::move(block), {}, 1});
    }
    if (!clientCertificate.empty() && !clientKey.empty()) {
      clientPair_ = true;
      std::string cert, key;
      if (CanonicalizePem::Canonicalize(clientCertificate, cert) != 0) return -302;
      if (CanonicalizePem::Canonicalize(clientKey, key) != 0) return -303;
      tlsData_.items.push_back({std::move(cert), {}, 2});
      tlsData_.items.push_back({std::move(key), {}, 3});
    }
    return 0;
  }();
  if (materialStatus_ != 0) tlsData_.items.clear();
}

void CurlWrapper::ResetSettings() {
  secure = false;
  verifyHost = verifyPeer = true;
  timeoutMs = 10000;
  responseLimit = 524288000;
  proxyKind = 0;
  headers.clear();
  userAgent.clear();
  caText.clear();
  clientCertificate.clear();
  clientKey.clear();
  username.clear();
  password.clear();
  pinnedPublicKey.clear();
  tlsVersion = 0;
  cipherList.clear();
  tls13Suites.clear();
  curves.clear();
  retryEvent.reset();
  cancelEvent.reset();
  retryCount = 4;
  retryInitialWait = 0;
}

StatusCode CurlWrapper::PerformWithProxies(TransportRequest& request,
                                           const std::string& description, uint32_t logMode) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Global().cancelMark.load() != 0 || (cancelEvent && cancelEvent->IsStopped())) {
    NV_TRACE_RETURN(StatusCode::Canceled);
    return StatusCode::Canceled;
  }
  if (handle_ == nullptr) {
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  RefreshTlsMaterial();
  if (handle_ == nullptr) {
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  CURL* curl = static_cast<CURL*>(handle_);
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnTransferProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancelEvent.get());
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  uint32_t mode = logMode == 2 ? 1 : logMode;
  int32_t proxyLevel = logMode == 0 ? LogTrace : logMode == 1 ? LogDebug : LogInfo;
  ProxySettings& proxies = proxyTable != nullptr ? *proxyTable : ProxySettings::Instance();
  StatusCode status = 0;
  while (true) {
    std::string proxy = proxies.GetCurrent(proxyKind);
    if (logMode <= 2) {
      if (!proxy.empty()) {
        NV_LOG(proxyLevel, "%s with proxy [%s]", description.c_str(),
               ProxySettings::MaskUrl(proxy).c_str());
      } else {
        NV_LOG(proxyLevel, "%s without a proxy", description.c_str());
      }
    }
    // The empty text also keeps libcurl from reading proxies from the environment itself.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    status = Perform(request, mode);
    if (status == 0) return 0;
    if (!proxies.Advance(proxyKind)) break;
  }
  proxies.RestartSelection(proxyKind);
  NV_TRACE_RETURN(status);
  return status;
}

StatusCode CurlWrapper::Perform(TransportRequest& request, uint32_t logMode) {
  std::unique_lock<std::recursive_mutex> guard(lock_);
  int32_t detail = logMode == 1 ? LogDebug : LogTrace;
  std::string bodyBuffer, headerBuffer;
  HeaderList list;
  int64_t httpCode = 0;
  uint32_t retries = 0;
  CURLcode transfer = CURLE_OK;
  bool performed = false;
  errorBuffer_[0] = 0;
  StatusCode status = [&]() -> StatusCode {
    if (handle_ == nullptr) return StatusCode::UnexpectedFailure;
    if (request.url.empty()) return StatusCode::InvalidParameter;
    CURL* curl = static_cast<CURL*>(handle_);
    const std::string shown = LoggedUrl(request.url);
    const char* at = shown.c_str();
    if (curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer_) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) != CURLE_OK)
      return StatusCode::ExternalFailure;
    const std::string agent = userAgent.empty() ? HttpClient::BuildUserAgent() : userAgent;
    if (curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str()) != CURLE_OK)
      return StatusCode::InvalidState;
    std::map<std::string, std::string> sent = headers;
    if (request.compressBody) {
      sent["Content-Encoding"] = "gzip";
      if (curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "") != CURLE_OK)
        return StatusCode::ExternalFailure;
    }
    for (const auto& [name, value] : sent) {
      curl_slist* next = curl_slist_append(list.list, (name + ": " + value).c_str());
      if (next == nullptr) return StatusCode::ExternalFailure;
      list.list = next;
    }
    if (!username.empty() && curl_easy_setopt(curl, CURLOPT_USERNAME, username.c_str()) != CURLE_OK)
      return StatusCode::ExternalFailure;
    if (!password.empty() && curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str()) != CURLE_OK)
      return StatusCode::ExternalFailure;
    if (!pinnedPublicKey.empty() &&
        curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, pinnedPublicKey.c_str()) != CURLE_OK)
      return StatusCode::ExternalFailure;
    if (secure) {
      if (request.url.rfind("https://", 0) != 0) return StatusCode::InvalidInput;
      if (curl_easy_setopt(curl, CURLOPT_USE_SSL, (long)CURLUSESSL_ALL) != CURLE_OK)
        return StatusCode::ExternalFailure;
    } else if (request.url.rfind("http://", 0) != 0) {
      return StatusCode::InvalidInput;
    }
    if (tlsVersion != 0) {
      NV_LOG(detail, "Limit TLS version [%lX] for [%s]", (unsigned long)tlsVersion, at);
      if (curl_easy_setopt(curl, CURLOPT_SSLVERSION, (long)tlsVersion) != CURLE_OK) return -317;
      curl_easy_setopt(curl, CURLOPT_PROXY_SSLVERSION, (long)tlsVersion);
    }
    if (!cipherList.empty()) {
      NV_LOG(detail, "Limit TLS ciphers [%s] for [%s]", cipherList.c_str(), at);
      if (curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, cipherList.c_str()) != CURLE_OK)
        return -319;
      curl_easy_setopt(curl, CURLOPT_PROXY_SSL_CIPHER_LIST, cipherList.c_str());
    }
    if (!tls13Suites.empty()) {
      NV_LOG(detail, "Limit TLS 1.3 cipher suites [%s] for [%s]", tls13Suites.c_str(), at);
      if (curl_easy_setopt(curl, CURLOPT_TLS13_CIPHERS, tls13Suites.c_str()) != CURLE_OK)
        return -319;
      curl_easy_setopt(curl, CURLOPT_PROXY_TLS13_CIPHERS, tls13Suites.c_str());
    }
    if (!curves.empty()) {
      NV_LOG(detail, "Setting TLS curves [%s] for [%s]", curves.c_str(), at);
      if (curl_easy_setopt(curl, CURLOPT_SSL_EC_CURVES, curves.c_str()) != CURLE_OK) return -318;
    }
    if (!verifyPeer) {
      NV_LOG(detail, "Not verifying SSL CA for [%s]", at);
      if (curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L) != CURLE_OK)
        return StatusCode::ExternalFailure;
      curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    }
    if (!verifyHost) {
      NV_LOG(detail, "Not verifying SSL hostname for [%s]", at);
      if (curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L) != CURLE_OK)
        return StatusCode::ExternalFailure;
      curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    }
    if (!caText.empty()) {
      if (materialStatus_ == -301) {
        NV_LOG(LogError, "Failed to parse CA certificates");
        return -301;
      }
      NV_LOG(detail, "Adding %zu CA certificates", caBlocks_);
    }
    if (clientPair_) {
      NV_LOG(detail, "Adding client certificate and key");
      if (materialStatus_ == -302) {
        NV_LOG(LogError, "Failed to parse client cert");
        return -302;
      }
      if (materialStatus_ == -303) {
        NV_LOG(LogError, "Failed to parse client key");
        return -303;
      }
    }
    tlsData_.captured.clear();
    if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &tlsData_) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &SetupTlsContext) != CURLE_OK)
      return StatusCode::ExternalFailure;
    const char* method = MethodName(request.method);
    if (method == nullptr) return StatusCode::UnexpectedFailure;
    if (curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method) != CURLE_OK)
      return StatusCode::ExternalFailure;
    if (request.method == Head && curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) != CURLE_OK)
      return StatusCode::ExternalFailure;
    if (request.method == Post || request.method == Put) {
      std::string_view body = request.body;
      if (request.compressBody) {
        size_t produced = 0;
        StatusCode rc = GzipCompressInto(request.body, compressed_, produced);
        if (rc != 0) return rc;
        body = std::string_view(compressed_.data(), produced);
      }
      if (curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size()) !=
              CURLE_OK ||
          curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data()) != CURLE_OK)
        return StatusCode::ExternalFailure;
    }
    if (curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, (long)(timeoutMs != 0 ? timeoutMs : 300000)) !=
        CURLE_OK)
      return StatusCode::ExternalFailure;
    BufferContext bodyCtx{responseLimit, &bodyBuffer};
    BufferContext headerCtx{responseLimit, &headerBuffer};
    if (curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendToBuffer) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AppendToBuffer) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bodyCtx) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headerCtx) != CURLE_OK)
      return StatusCode::ExternalFailure;
    if (list.list != nullptr && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.list) != CURLE_OK)
      return StatusCode::InvalidState;

    uint32_t previousWait = retryInitialWait;
    StatusCode loopStatus = 1;  // 1: not decided by the loop
    while (true) {
      NV_LOG(detail, "Establishing %s connection to [%s]", method, at);
      transfer = curl_easy_perform(curl);
      performed = true;
      long code = 0;
      CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
      if (info != CURLE_OK) {
        NV_LOG(LogError, "Unable to get HTTP response code");
        code = 0;
        if (transfer == CURLE_OK) transfer = info;
      }
      httpCode = code;
      if (code != 429) break;
      if (retries >= retryCount || !retryEvent) {
        loopStatus = StatusCode::DownloadFailed;
        break;
      }
      uint32_t wait = previousWait == 0
                          ? 3
                          : static_cast<uint32_t>(std::ceil(previousWait * 1.2));
      NV_LOG(LogInfo, "Received 429 HTTP code; sleeping for %d seconds before retry", (int)wait);
      previousWait = wait;
      if (RetryWait()(*retryEvent, wait) != WaitEvent::TimedOut) {
        loopStatus = StatusCode::Canceled;
        break;
      }
      retries += 1;
      bodyBuffer.clear();
      headerBuffer.clear();
    }
    if (transfer != CURLE_OK) {
      NV_LOG(LogError, "CURL error: %s [%s]", curl_easy_strerror(transfer), errorBuffer_);
    } else {
      NV_LOG(LogDebug, "CURL error: %s ", curl_easy_strerror(transfer));
    }
    if (httpCode != 0) NV_LOG(LogDebug, "%s", StatusText(httpCode).c_str());
    if (loopStatus != 1) return loopStatus;
    if (transfer == CURLE_ABORTED_BY_CALLBACK && cancelEvent && cancelEvent->IsStopped())
      return StatusCode::Canceled;
    switch (transfer) {
      case CURLE_OK: return 0;
      case CURLE_WRITE_ERROR: return StatusCode::TooBig;
      case CURLE_OPERATION_TIMEDOUT: return StatusCode::Timeout;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION: return StatusCode::CertificateVerificationFailed;
      default: return StatusCode::ExternalFailure;
    }
  }();
  guard.unlock();
  if (status != 0) NV_TRACE_CLEANUP(status);
  for (char& c : headerBuffer)
    if (static_cast<unsigned char>(c) > 127) c = '?';
  request.responseHeaders = std::move(headerBuffer);
  request.httpCode = httpCode;
  request.retries429 = retries;
  request.transferCode = transfer;
  request.responseBody = std::move(bodyBuffer);
  request.errorText = performed ? errorBuffer_ : "";
  request.peerCertificates = std::move(tlsData_.captured);
  tlsData_.captured.clear();
  return status;
}
