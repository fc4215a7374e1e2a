#pragma once

#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

// A certificate and its key made at run time.
struct Issued {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPem;
  std::string keyPem;
  // Lower-case hex SHA-256 of the DER form.
  std::string fingerprint;
};

namespace TestPki {

// Self-signed when issuer is null, else an intermediate CA under it.
Issued MakeCa(const std::string& name, const Issued* issuer = nullptr);
// A leaf for servers (127.0.0.1, ::1 and localhost unless other names are given) or clients.
Issued MakeLeaf(const std::string& name, const Issued& issuer,
                const std::string& altNames = "IP:127.0.0.1,IP:::1,DNS:localhost",
                bool client = false);
// A server leaf that names claimed as its issuer but is signed by another key.
Issued MakeForgedLeaf(const std::string& name, const Issued& claimed);
// A self-signed server certificate for the default names.
Issued MakeSelfSigned(const std::string& name);

}  // namespace TestPki
