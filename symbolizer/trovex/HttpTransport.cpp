#include "HttpTransport.h"

#include <curl/curl.h>
#include <cxxabi.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <typeinfo>
#include <vector>

namespace trovex {

std::string RoundTripper::TypeName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return "*" + name;
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::vector<unsigned char>> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

bool DigestOf(X509* cert, unsigned char out[32]) {
  unsigned int len = 0;
  return X509_digest(cert, EVP_sha256(), out, &len) == 1 && len == 32;
}

// State of the fingerprint dialer for the exchange running on one handle.
struct FingerprintCheck {
  std::optional<std::vector<unsigned char>> expected;
  std::string host;
  bool mismatch = false;
};

bool ChainVerifiesUnder(X509* anchor, X509* leaf, STACK_OF(X509) * presented, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = false;
  if (store && ctx && X509_STORE_add_cert(store, anchor) == 1 &&
      X509_STORE_CTX_init(ctx, store, leaf, presented) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    unsigned char ip[16];
    bool isIp = inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
    int set = isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    ok = set == 1 && X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

// Replaces chain verification: a presented certificate with the configured digest accepts the
// peer when it is the leaf, or when the leaf verifies with it as the only trust anchor.
int VerifyFingerprint(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<FingerprintCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
  std::vector<X509*> certs;
  if (leaf) certs.push_back(leaf);
  for (int i = 0; presented && i < sk_X509_num(presented); ++i) {
    X509* cert = sk_X509_value(presented, i);
    if (leaf && X509_cmp(cert, leaf) == 0) continue;
    certs.push_back(cert);
  }
  bool accepted = false;
  if (check->expected && check->expected->size() == 32) {
    for (X509* cert : certs) {
      unsigned char digest[32];
      if (!DigestOf(cert, digest) || std::memcmp(digest, check->expected->data(), 32) != 0) continue;
      if (cert == leaf || ChainVerifiesUnder(cert, leaf, presented, check->host)) {
        accepted = true;
        break;
      }
    }
  }
  if (accepted) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  check->mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode InstallFingerprintCheck(CURL*, void* sslctx, void* userptr) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslctx), VerifyFingerprint, userptr);
  return CURLE_OK;
}

// The connection hook's view of the exchange running on one handle.
struct HookState {
  const HttpTransport::Settings* settings = nullptr;
  std::string host;  // the server, whose name TLS checks
  int port = 0;
  std::string error;
  std::string dialHost;  // the proxy when there is one, else the server
  int dialPort = 0;
};

curl_socket_t OpenHooked(void* user, curlsocktype, curl_sockaddr*) {
  auto* hook = static_cast<HookState*>(user);
  const int fd = hook->settings->connect(hook->dialHost, hook->dialPort, hook->error);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int AlreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

CURLcode HookTlsContext(CURL*, void* sslctx, void* user) {
  auto* hook = static_cast<HookState*>(user);
  if (hook->settings->tlsContext(static_cast<SSL_CTX*>(sslctx), hook->host)) return CURLE_OK;
  hook->error = "TLS settings could not be applied";
  return CURLE_SSL_CERTPROBLEM;
}

struct Handle {
  CURL* curl = nullptr;
  FingerprintCheck fingerprint;
  HookState hook;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

struct Exchange {
  HttpResponse* response;
  Context* ctx;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    exchange->response->header = Header();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    exchange->response->header.Add(line.substr(0, colon), std::string(value));
  }
  return size * count;
}

size_t OnData(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ctx = static_cast<Context*>(user);
  return ctx && ctx->Done() ? 1 : 0;
}

}  // namespace

bool PemHoldsCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return count > 0;
}

std::string CertificateFingerprintOf(std::string_view der) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

struct HttpTransport::Impl {
  Settings settings;
  std::mutex mutex;
  std::vector<std::unique_ptr<Handle>> idle;

  std::unique_ptr<Handle> Acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    auto handle = std::make_unique<Handle>();
    handle->curl = curl_easy_init();
    return handle;
  }

  void Release(std::unique_ptr<Handle> handle) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(handle));
  }
};

HttpTransport::HttpTransport() : HttpTransport(Settings{}) {}

HttpTransport::HttpTransport(Settings settings) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->settings = std::move(settings);
}

HttpTransport::~HttpTransport() = default;

std::shared_ptr<HttpTransport> HttpTransport::Clone() const {
  return std::make_shared<HttpTransport>(impl_->settings);
}

HttpTransport::Settings& HttpTransport::settings() { return impl_->settings; }
const HttpTransport::Settings& HttpTransport::settings() const { return impl_->settings; }

Reply HttpTransport::RoundTrip(HttpRequest& request) {
  const std::string url = request.url.String();
  const std::string what = request.method.substr(0, 1) +
                           [&] {
                             std::string rest = request.method.substr(1);
                             for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                             return rest;
                           }() +
                           " \"" + url + "\"";
  if (request.ctx) {
    if (auto err = request.ctx->Err()) return {nullptr, Error::Wrap(err, what)};
  }

  std::string bodyCopy;
  const char* bodyData = nullptr;
  size_t bodySize = 0;
  if (request.body) {
    auto* bytes = dynamic_cast<BytesBody*>(request.body.get());
    if (bytes && bytes->Offset() == 0) {
      bodyData = bytes->Data()->data();
      bodySize = bytes->Data()->size();
    } else {
      auto all = ReadAll(*request.body);
      if (!all.ok()) return {nullptr, Error::Wrap(all.error(), what)};
      bodyCopy = std::move(all.value());
      bodyData = bodyCopy.data();
      bodySize = bodyCopy.size();
    }
  }

  auto handle = impl_->Acquire();
  CURL* curl = handle->curl;
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Paths go out as built: a part ".." must not climb out of its segment.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->settings.connectTimeout.count()));
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !request.body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bodyData ? bodyData : "");
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, values] : request.header) {
    for (const auto& value : values) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
  }
  // curl adds these on its own unless told otherwise; only what the request holds goes out.
  if (!request.header.Has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  if (!request.header.Has("Accept")) headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  auto response = std::make_shared<HttpResponse>();
  std::string body;
  Exchange exchange{response.get(), request.ctx.get()};
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (request.ctx) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.ctx.get());
    if (auto deadline = request.ctx->Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
    }
  }

  const auto& tls = impl_->settings;
  if (tls.proxy) curl_easy_setopt(curl, CURLOPT_PROXY, tls.proxy->c_str());
  if (tls.caPem) {
    curl_blob blob{const_cast<char*>(tls.caPem->data()), tls.caPem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (tls.connect || tls.tlsContext) {
    auto hostAndPort = [](const Url& target) {
      const std::string& hostPort = target.host;
      const auto colon = hostPort.rfind(':');
      const bool hasPort = colon != std::string::npos && hostPort.find(']', colon) == std::string::npos;
      return std::make_pair(target.Hostname(),
                            hasPort ? std::atoi(hostPort.c_str() + colon + 1) : (target.scheme == "https" ? 443 : 80));
    };
    auto [host, port] = hostAndPort(request.url);
    auto [dialHost, dialPort] = std::make_pair(host, port);
    if (tls.proxy && !tls.proxy->empty()) {
      if (auto proxyUrl = Url::Parse(*tls.proxy); proxyUrl.ok()) std::tie(dialHost, dialPort) = hostAndPort(proxyUrl.value());
    }
    handle->hook = {&tls, host, port, "", dialHost, dialPort};
  }
  if (tls.connect) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenHooked);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &handle->hook);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, AlreadyConnected);
  }
  if (tls.tlsContext) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, HookTlsContext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &handle->hook);
  } else if (tls.fingerprint) {
    handle->fingerprint.expected = DecodeHex(*tls.fingerprint);
    handle->fingerprint.host = request.url.Hostname();
    handle->fingerprint.mismatch = false;
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, InstallFingerprintCheck);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &handle->fingerprint);
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);

  Reply reply;
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response->statusCode = static_cast<int>(status);
    response->body = std::make_shared<BytesBody>(std::move(body));
    reply.response = std::move(response);
  } else if (request.ctx && request.ctx->Done()) {
    reply.error = Error::Wrap(request.ctx->Err(), what);
  } else if (tls.fingerprint && handle->fingerprint.mismatch) {
    reply.error = Error::Wrap(Error::New("fingerprint mismatch, provided: " + *tls.fingerprint), what);
  } else if (!handle->hook.error.empty()) {
    reply.error = Error::New(what + ": " + handle->hook.error);
  } else {
    std::string detail = curl_easy_strerror(code);
    if (errbuf[0]) detail += std::string(" (") + errbuf + ")";
    reply.error = Error::New(what + ": " + detail);
  }
  impl_->Release(std::move(handle));
  return reply;
}

namespace {
std::mutex& DefaultMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<RoundTripper>& DefaultSlot() {
  static std::shared_ptr<RoundTripper> slot = std::make_shared<HttpTransport>();
  return slot;
}
}  // namespace

std::shared_ptr<RoundTripper> DefaultTransport() {
  std::lock_guard lock(DefaultMutex());
  return DefaultSlot();
}

void SetDefaultTransport(std::shared_ptr<RoundTripper> transport) {
  std::lock_guard lock(DefaultMutex());
  DefaultSlot() = std::move(transport);
}

}  // namespace trovex
