#include <gtest/gtest.h>

#include <algorithm>

#include "TestServer.h"
#include "Transport.h"

namespace trovex::norvanetransport {
namespace {

using testserver::MakePki;
using testserver::Pki;
using testserver::Server;

struct TlsCase {
  const char* name;
  std::string chain;  // what the server presents
  std::optional<std::string> ca;
  std::string fingerprint;
  bool accepted;
};

Reply GetRoot(const std::string& url, const TlsCase& c) {
  Config config;
  config.URLs = {Url::Parse(url).value()};
  config.CACert = c.ca;
  config.CertificateFingerprint = c.fingerprint;
  config.DisableRetry = true;
  auto client = New(config);
  EXPECT_TRUE(client.ok()) << client.error().Message();
  HttpRequest request;
  request.url.path = "/";
  return client.value()->Perform(request);
}

TEST(TlsTest, VerificationAndFingerprints) {
  Pki pki = MakePki();
  Pki other = MakePki("unrelated CA");
  std::string leafFp = CertificateFingerprintOf(pki.leafDer);
  std::string caFp = CertificateFingerprintOf(pki.caDer);
  std::string otherFp = CertificateFingerprintOf(other.caDer);
  std::string upperLeafFp = leafFp;
  std::transform(upperLeafFp.begin(), upperLeafFp.end(), upperLeafFp.begin(), ::toupper);

  std::string fullChain = pki.leafCertPem + pki.caCertPem;
  std::string strayChain = pki.leafCertPem + other.caCertPem;
  const TlsCase cases[] = {
      {"our CA as the only root", fullChain, pki.caCertPem, "", true},
      {"system roots do not know the test CA", fullChain, std::nullopt, "", false},
      {"another CA as root", fullChain, other.caCertPem, "", false},
      {"leaf fingerprint", pki.leafCertPem, std::nullopt, leafFp, true},
      {"leaf fingerprint in capitals", pki.leafCertPem, std::nullopt, upperLeafFp, true},
      {"fingerprint of the CA the leaf chains to", fullChain, std::nullopt, caFp, true},
      {"presented certificate the leaf does not chain to", strayChain, std::nullopt, otherFp, false},
      {"fingerprint of nothing presented", fullChain, std::nullopt, otherFp, false},
      {"not hexadecimal", fullChain, std::nullopt, "zz" + leafFp.substr(2), false},
  };
  for (const auto& c : cases) {
    testserver::Options options;
    options.certChainPem = c.chain;
    options.keyPem = pki.leafKeyPem;
    auto server = Server::Start(options);
    Reply reply = GetRoot(server->Url(), c);
    if (c.accepted) {
      EXPECT_FALSE(reply.error) << c.name << ": " << reply.error.Message();
      ASSERT_TRUE(reply.response) << c.name;
      EXPECT_EQ(reply.response->statusCode, 200) << c.name;
      EXPECT_TRUE(server->Requests().at(0).tls);
    } else {
      EXPECT_TRUE(reply.error) << c.name;
      EXPECT_FALSE(reply.response) << c.name;
      EXPECT_EQ(server->RequestCount(), 0u) << c.name;
      if (!c.fingerprint.empty()) {
        EXPECT_NE(reply.error.Message().find("fingerprint mismatch, provided: " + c.fingerprint), std::string::npos)
            << c.name << ": " << reply.error.Message();
      }
    }
  }
}

}  // namespace
}  // namespace trovex::norvanetransport
