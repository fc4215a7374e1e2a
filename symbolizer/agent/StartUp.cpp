#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <iterator>
#include <memory>

#include "Client.h"
#include "TlsConfig.h"
#include "norvane-agent-client.pb.h"

namespace agent {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using tlscommon::KeyPtr;
using tlscommon::X509Ptr;

BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Only the certificates of the text; anything else in it is passed over.
std::string CertificatesOnly(const std::string& pem) {
  auto in = MemoryBio(pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) break;
    const std::string type = name;
    if (type == "CERTIFICATE") {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, length));
      if (cert) PEM_write_bio_X509(out.get(), cert.get());
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<size_t>(size));
}

// gRPC falls back to the system's roots when given none; a store without usable certificates
// must trust nothing, so it gets a fresh self-signed certificate whose key is thrown away.
std::string TrustNothing() {
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) return {};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("untrusted"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(out.get(), &bytes);
  return std::string(bytes, static_cast<size_t>(size));
}

}  // namespace

NewV2Result NewV2FromReader(std::istream& reader, std::string name,
                            std::map<std::string, std::string> meta, std::string buildHash,
                            std::vector<V2ClientOption> options) {
  NewV2Result result;
  const std::string bytes{std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()};
  if (reader.bad()) {
    result.error = Error::New("reading the start-up message failed");
    return result;
  }
  proto::StartUpInfo info;
  if (!info.ParseFromString(bytes)) {
    result.error = Error::New("proto: cannot parse invalid wire-format data");
    return result;
  }
  if (info.has_agent_info()) {
    options.push_back(WithAgentInfo(
        {info.agent_info().id(), info.agent_info().version(), info.agent_info().snapshot()}));
  }
  if (info.services_size() == 0) {
    result.services = {proto::Checkin};
    result.error = Error::New("v2 protocol is not available");
    return result;
  }
  if (auto pair = tlscommon::LoadKeyPair(info.peer_cert(), info.peer_key()); !pair.ok()) {
    result.error = pair.error();
    return result;
  }
  for (const int support : info.supports()) {
    if (support == proto::CheckinChunking) options.push_back(WithChunking(true));
  }
  if (info.max_message_size() != 0) options.push_back(WithMaxMessageSize(info.max_message_size()));
  std::string roots = CertificatesOnly(info.ca_cert());
  if (roots.empty()) roots = TrustNothing();
  options.push_back(WithGRPCDialOptions({WithTransportCredentials(
      {roots, info.peer_cert(), info.peer_key(), info.server_name()})}));
  result.client = NewV2(info.addr(), info.token(), std::move(name), std::move(meta),
                        std::move(buildHash), std::move(options));
  result.services.assign(info.services().begin(), info.services().end());
  return result;
}

}  // namespace agent
