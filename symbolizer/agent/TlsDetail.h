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
  // The negotiated version must be one the settings list, checked before any data flows.
  bool checkVersion = false;
};

int StateIndex();
int CertVerify(X509_STORE_CTX* ctx, void* arg);

}  // namespace agent::tlscommon::detail
