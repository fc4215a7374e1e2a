#include <gtest/gtest.h>

#include "CanonicalizePem.h"
#include "PolicyTlsConfig.h"
#include "ResponseText.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/TestPki.h"

namespace {

Value::Map TlsPolicy(const std::string& json) {
  Value::Map map;
  EXPECT_EQ(map.ParseJson(json, false), 0) << json;
  return map;
}

std::string Quoted(std::string text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

struct ReadResult {
  int32_t status;
  TlsConfig tls;
  Value::Map response;
};

ReadResult ReadSsl(const std::string& sslJson, const std::string& strict = "") {
  ReadResult result;
  std::string inputs;
  if (!strict.empty()) inputs = ",\"inputs\":[{\"policy\":{\"strict\":\"" + strict + "\"}}]";
  result.status = PolicyTlsConfig::Read(
      result.tls, TlsPolicy("{\"output\":{\"drevlo\":{\"ssl\":" + sslJson + "}}" + inputs + "}"),
      "output.drevlo.ssl", result.response);
  return result;
}

TEST(PolicyTlsConfigTest, AbsentOrEmptyObject) {
  TlsConfig tls;
  tls.verifyPeer = false;
  EXPECT_EQ(PolicyTlsConfig::Read(TlsPolicy("{\"output\":{}}"), "output.drevlo.ssl", tls), 0);
  EXPECT_FALSE(tls.enabled);
  EXPECT_TRUE(tls.verifyPeer);

  LogCapture log;
  ReadResult empty = ReadSsl("{}");
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.tls.enabled);
  EXPECT_TRUE(empty.tls.verifyPeer && empty.tls.verifyHostname);
  EXPECT_EQ(log.Count("field (output.drevlo.ssl.verification_mode) not found in config"), 1u);
}

TEST(PolicyTlsConfigTest, StrictModeReportsTheSingleKeysNotTheLists) {
  struct Case {
    const char* strict;
    const char* message;
  };
  // Each missing single key replaces the warning of the one before; list ends are quiet.
  const Case cases[] = {
      {"normal", "Strict mode failure, missing output.drevlo.ssl.ca_sha256"},
      {"ADVANCED", "Strict mode failure, missing output.drevlo.ssl.ca_sha256"},
      {"off", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strict);
    ReadResult r = ReadSsl(R"({"supported_protocols":["TLSv1.2"]})", c.strict);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ActionMessage(r.response, "load_config"), c.message);
  }
  ReadResult present = ReadSsl(R"({"verification_mode":"full","ca_trusted_fingerprint":"",
      "key":"","key_passphrase":"","certificate":"","ca_sha256":""})", "advanced");
  EXPECT_EQ(ActionMessage(present.response, "load_config"), "(none)");
}

TEST(PolicyTlsConfigTest, VerificationModes) {
  struct Case {
    const char* mode;
    bool peer;
    bool host;
    int32_t status;
  } cases[] = {
      {"full", true, true, 0},
      {"certificate", true, false, 0},
      {"none", false, false, 0},
      {"None", true, true, StatusCode::InvalidTLSValidationMode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ReadResult r = ReadSsl(std::string("{\"verification_mode\":\"") + c.mode + "\"}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.tls.verifyPeer, c.peer);
    EXPECT_EQ(r.tls.verifyHostname, c.host);
  }
}

TEST(PolicyTlsConfigTest, NameListsKeepKnownNamesAndReportTheRest) {
  struct Case {
    const char* name;
    std::string json;
    int32_t status;
    std::vector<uint16_t> protocols;
    std::vector<uint16_t> ciphers;
    std::vector<uint16_t> curves;
  } cases[] = {
      {"protocols", R"({"supported_protocols":["TLSv1.2","tlsv1.2","","TLSv1.3"]})",
       StatusCode::InvalidTLSProtocolVersion, {2, 3}, {}, {}},
      {"two names of one cipher",
       R"({"cipher_suites":["ECDHE-RSA-AES128-GCM-SHA256","TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"]})",
       0, {}, {16, 16}, {}},
      {"unknown cipher", R"({"cipher_suites":["TLS_AES_128_GCM_SHA256","NULL-MD5"]})",
       StatusCode::InvalidTLSCipher, {}, {22}, {}},
      {"curve case", R"({"curve_types":["x25519"]})", StatusCode::InvalidTLSCurve, {}, {}, {}},
      {"curves", R"({"curve_types":["X25519","P-384"]})", 0, {}, {}, {3, 1}},
      {"last failure wins", R"({"certificate":"junk","curve_types":["bad"]})",
       StatusCode::InvalidTLSCurve, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = ReadSsl(c.json);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.tls.supportedProtocols, c.protocols);
    EXPECT_EQ(r.tls.cipherSuites, c.ciphers);
    EXPECT_EQ(r.tls.curveTypes, c.curves);
  }
}

TEST(PolicyTlsConfigTest, CertificatesKeysAndFingerprint) {
  const Issued ca = TestPki::MakeCa("policy CA");
  const Issued client = TestPki::MakeLeaf("client", ca, "", true);
  ScratchDir dir;
  const std::string keyPath = dir.Put("client.key", client.keyPem, 0600);
  std::string upper = ca.fingerprint;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  ReadResult r = ReadSsl("{\"ca_trusted_fingerprint\":\"" + upper +
                         "\",\"certificate_authorities\":[" + Quoted(ca.certPem) +
                         ",{\"not\":\"scalar\"}," + Quoted(client.certPem) +
                         "],\"certificate\":" + Quoted(client.certPem) + ",\"key\":\"" +
                         keyPath + "\",\"key_passphrase\":\"pw\",\"ca_sha256\":\"pin\"}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.tls.caTrustedFingerprint, ca.fingerprint);
  std::string canonicalCa;
  ASSERT_EQ(CanonicalizePem::Canonicalize(ca.certPem, canonicalCa), 0);
  if (canonicalCa.back() != '\n') canonicalCa += '\n';
  EXPECT_EQ(r.tls.certificateAuthorities, canonicalCa)
      << "the list ends at the element that is not a scalar";
  EXPECT_NE(r.tls.certificate.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(r.tls.key.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(r.tls.keyPassphrase, "pw");
  EXPECT_EQ(r.tls.caSha256, "pin");

  LogCapture log;
  const std::string secret = "c2VjcmV0LWtleS1tYXRlcmlhbA";
  ReadResult bad = ReadSsl("{\"key\":\"" + secret + "\",\"certificate_authorities\":[\"x\"]}");
  EXPECT_EQ(bad.status, StatusCode::InvalidOrMalformedClientKey);
  EXPECT_TRUE(bad.tls.key.empty());
  EXPECT_EQ(log.Count("Failed to append CA"), 1u);
  EXPECT_EQ(log.Count(secret), 0u);
}

}  // namespace
