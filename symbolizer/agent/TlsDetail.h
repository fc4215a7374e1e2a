#pragma once

#include <openssl/ssl.h>

#include <mutex>

#include "TlsConfig.h"

namespace agent::tlscommon::detail {

// What a built configuration's verify path runs; owned by the SSL_CTX.
struct CheckState {
  TLSConfig config;  // the builder's own copy
  std::mutex rootsMutex;
  enum class Check { None, ClientFull, ClientCertificate, ServerFull, ServerCertificate, Pins } check = Check::None;
};

int StateIndex();
int CertVerify(X509_STORE_CTX* ctx, void* arg);

}  // namespace agent::tlscommon::detail
