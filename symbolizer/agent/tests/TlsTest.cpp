#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Pki.h"
#include "TlsConfig.h"

namespace agent::tlscommon {
namespace {

using nlohmann::json;
using testpeer::KeyPair;
using testpeer::Pki;

X509Ptr ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::string Sha256Hex(const std::string& pem) {
  X509Ptr cert = ParseCert(pem);
  unsigned char md[32];
  unsigned int n = 0;
  X509_digest(cert.get(), EVP_sha256(), md, &n);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// A key re-encoded under a passphrase, in the legacy (DEK-Info) or the PKCS#8 form.
std::string EncryptKey(const std::string& keyPem, const std::string& pass, bool legacy) {
  BIO* in = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(pass.data()));
  if (legacy) {
    PEM_write_bio_PrivateKey_traditional(out, key, EVP_aes_128_cbc(), p, static_cast<int>(pass.size()), nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(), p, static_cast<int>(pass.size()), nullptr, nullptr);
  }
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(out, &bytes);
  std::string text(bytes, static_cast<size_t>(size));
  BIO_free(out);
  EVP_PKEY_free(key);
  return text;
}

// Whether the cipher accepts the passphrase: the padding check alone, which about one wrong
// passphrase in 256 passes.
bool PaddingAccepts(const std::string& pem, std::string pass) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  bool accepted = false;
  if (PEM_read_bio(in, &name, &header, &data, &length) == 1) {
    EVP_CIPHER_INFO cipher;
    const auto give = [](char* buffer, int size, int, void* user) {
      const auto* text = static_cast<const std::string*>(user);
      const int n = std::min(size, static_cast<int>(text->size()));
      std::copy_n(text->data(), n, buffer);
      return n;
    };
    accepted = PEM_get_EVP_CIPHER_INFO(header, &cipher) == 1 &&
               PEM_do_header(&cipher, data, &length, give, &pass) == 1;
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(in);
  ERR_clear_error();
  return accepted;
}

// A legacy encryption under "pw" that the wrong passphrase also gets past the padding of.
std::string EncryptKeyPaddingAlsoFits(const std::string& keyPem, const std::string& wrong) {
  for (int attempt = 0; attempt < 20000; ++attempt) {
    std::string pem = EncryptKey(keyPem, "pw", true);
    if (PaddingAccepts(pem, wrong)) return pem;
  }
  return "";
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tlstest-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct World {
  Pki pki;
  Pki stranger;
  KeyPair server = pki.Issue({"localhost", "127.0.0.1", "::1"}, false);
  KeyPair client = pki.Issue({"client.example"}, true);
  KeyPair clientLocal = pki.Issue({"localhost"}, true);
  KeyPair wildcard = pki.Issue({"*.example.com"}, false);
  KeyPair cnOnly = pki.Issue({}, false, "localhost");
  KeyPair namedOther = pki.Issue({"other.example"}, false, "localhost");
  KeyPair strangerServer = stranger.Issue({"localhost"}, false);
};

World& W() {
  static World w;
  return w;
}

TEST(TlsTypes, TablesAndTexts) {
  EXPECT_EQ(UnpackVersion("TLSv1").value(), 0x0301);
  EXPECT_EQ(UnpackVersion("TLSv1.0").value(), 0x0301);
  EXPECT_EQ(VersionString(0x0301), "TLSv1.0");
  EXPECT_EQ(VersionString(0x0304), "TLSv1.3");
  EXPECT_EQ(VersionString(0x0305), "unknown");
  EXPECT_EQ(UnpackCipherSuite("ECDHE-RSA-CHACHA20-POLY1205").value(), 0xCCA8);
  EXPECT_EQ(CipherSuiteString(0xCCA8), "ECDHE-RSA-CHACHA20-POLY1205");
  EXPECT_EQ(UnpackCipherSuite("RSA-RC4-128-SHA").value(), 0x0005);
  EXPECT_EQ(CipherSuiteString(0x1234), "unknown");
  EXPECT_EQ(UnpackCurveType("X25519").value(), 29);
  EXPECT_EQ(String(TLSRenegotiationSupport::Freely), "freely");
  EXPECT_EQ(String(static_cast<TLSRenegotiationSupport>(9)), "<unknown>");
  EXPECT_EQ(String(static_cast<TLSClientAuth>(1)), "unknown");
  EXPECT_EQ(MarshalText(TLSClientAuth::Required).value(), "required");
  EXPECT_EQ(MarshalText(static_cast<TLSVerificationMode>(7)).error().Message(), "could not marshal '7' to text");
  EXPECT_EQ(MarshalYAML(TLSRenegotiationSupport::Once).value(), "once");
  EXPECT_EQ(MarshalYAML(static_cast<TLSRenegotiationSupport>(9)).error().Message(),
            "could not marshal '9' to text");

  struct Bad {
    Error got;
    const char* want;
  };
  const Bad bad[] = {
      {UnpackVerificationMode(json(3)).error(), "verification mode must be an identifier"},
      {UnpackVerificationMode(json("loose")).error(), "unknown verification mode 'loose'"},
      {UnpackClientAuth("maybe").error(), "unknown client authentication mode 'maybe'"},
      {UnpackCipherSuite("").error(), "invalid tls cipher suite ''"},
      {UnpackCurveType("P-192").error(), "invalid tls curve type 'P-192'"},
      {UnpackRenegotiation("").error(), "invalid tls renegotiation type ''"},
      {UnpackVersion("SSLv3").error(), "invalid tls version 'SSLv3'"},
  };
  for (const auto& b : bad) EXPECT_EQ(b.got.Message(), b.want);
  EXPECT_EQ(UnpackVerificationMode(json("")).value(), TLSVerificationMode::Full);
  EXPECT_EQ(UnpackVerificationMode(json()).value(), TLSVerificationMode::Full);
  EXPECT_EQ(UnpackClientAuth("").value(), TLSClientAuth::None);
}

TEST(TlsUnpack, SettingsRecords) {
  auto empty = UnpackConfig(json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->verificationMode, TLSVerificationMode::Full);
  EXPECT_EQ(empty->renegotiation, TLSRenegotiationSupport::Never);
  EXPECT_EQ(UnpackConfig(json{{"renegotiation", ""}}).error().Message(), "invalid tls renegotiation type ''");
  EXPECT_EQ(UnpackConfig(json{{"certificate", "c.pem"}}).error().Message(), "key file not configured");
  EXPECT_EQ(UnpackConfig(json{{"key", "k.pem"}}).error().Message(), "certificate file not configured");

  const json server = {{"certificate", "c.pem"}, {"key", "k.pem"}, {"certificate_authorities", {"ca.pem"}}};
  EXPECT_EQ(UnpackServerConfig(server).value().clientAuth, TLSClientAuth::Required);
  json serverNone = server;
  serverNone["client_authentication"] = "none";
  EXPECT_EQ(UnpackServerConfig(serverNone).value().clientAuth, TLSClientAuth::None);
  EXPECT_EQ(UnpackServerConfig(json::object()).error().Message(), "certificate file not configured");
  EXPECT_TRUE(UnpackServerConfig(json{{"enabled", false}}).ok());
}

TEST(TlsPem, SourcesAndBlocks) {
  EXPECT_TRUE(IsPEMString("  \n-----BEGIN"));
  EXPECT_FALSE(IsPEMString("/etc/ssl/cert.pem"));
  EXPECT_FALSE(IsPEMString("   "));

  TempDir dir;
  const auto log = logp::NewLogger("tls");
  const std::string key = W().client.key;
  const std::string paddingFits = EncryptKeyPaddingAlsoFits(key, "nope");
  ASSERT_FALSE(paddingFits.empty());
  struct Case {
    const char* name;
    std::string source;
    std::string passphrase;
    std::string error;       // empty: read
    std::string blockType;   // first block of the result
  };
  const Case cases[] = {
      {"plain inline key", " \n" + key, "", "", "PRIVATE KEY"},
      {"plain key file", dir.Write("k.pem", key), "", "", "PRIVATE KEY"},
      {"legacy encrypted", EncryptKey(key, "pw", true), "pw", "", "EC PRIVATE KEY"},
      {"legacy, wrong passphrase", EncryptKey(key, "pw", true), "nope", "no PEM blocks", ""},
      {"legacy, wrong passphrase past the padding", paddingFits, "nope", "no PEM blocks", ""},
      {"legacy, right passphrase of that key", paddingFits, "pw", "", "EC PRIVATE KEY"},
      {"pkcs8 encrypted", EncryptKey(key, "pw", false), "pw", "", "ECDSA PRIVATE KEY"},
      {"pkcs8 without passphrase", EncryptKey(key, "pw", false), "", "no PEM blocks", ""},
      {"no pem at all", dir.Write("junk.pem", "hello"), "", "no pem file", ""},
      {"missing file", dir.Path("absent.pem"), "", "open " + dir.Path("absent.pem") + ": no such file or directory", ""},
  };
  for (const auto& c : cases) {
    auto got = ReadPEMFile(log, c.source, c.passphrase);
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.error) << c.name;
    if (got.ok()) {
      EXPECT_EQ(got->substr(0, 11 + c.blockType.size() + 5), "-----BEGIN " + c.blockType + "-----") << c.name;
    }
  }
}

TEST(TlsLoad, CertificatesAndAuthorities) {
  TempDir dir;
  const std::string cert = W().client.certificate;
  const std::string passFile = dir.Write("pass", "secret\n");
  struct Case {
    const char* name;
    CertificateConfig settings;
    std::string error;  // prefix; empty: loaded
  };
  const Case cases[] = {
      {"inline pair", {cert, W().client.key, "", ""}, ""},
      {"files", {dir.Write("c.pem", cert), dir.Write("k.pem", W().client.key), "", ""}, ""},
      {"passphrase file keeps its line break", {cert, EncryptKey(W().client.key, "secret\n", false), "", passFile}, ""},
      {"line break matters", {cert, EncryptKey(W().client.key, "secret", false), "", passFile}, "no PEM blocks inline"},
      {"missing passphrase file", {cert, W().client.key, "", dir.Path("nopass")}, "unable to read passphrase_file: "},
      {"key of another certificate", {cert, W().server.key, "", ""}, "tls: private key does not match public key"},
      {"garbage certificate", {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", W().client.key, "", ""}, "tls: failed to parse certificate"},
      {"key path named, not its content", {cert, dir.Path("gone.pem"), "", ""}, "open " + dir.Path("gone.pem") + ": no such file or directory " + dir.Path("gone.pem")},
  };
  for (const auto& c : cases) {
    auto got = LoadCertificate(c.settings);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_NE(got.value(), nullptr) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error) << c.name;
    }
  }
  EXPECT_EQ(LoadCertificate({}).value(), nullptr);

  auto cas = LoadCertificateAuthorities({W().pki.CaCertificate(), dir.Path("none.pem"), dir.Write("x.pem", "not pem"),
                                         W().pki.CaCertificate()});
  ASSERT_NE(cas.pool, nullptr);
  EXPECT_EQ(cas.pool->Size(), 1u);
  ASSERT_EQ(cas.errors.size(), 2u);
  const std::string tail = " reading " + dir.Path("none.pem");
  EXPECT_EQ(cas.errors[0].Message().substr(cas.errors[0].Message().size() - tail.size()), tail);
  EXPECT_EQ(cas.errors[1].Message(), "file is not a certificate adding " + dir.Path("x.pem") + " to the list of known CAs");
  EXPECT_EQ(LoadCertificateAuthorities({}).pool, nullptr);

  Config disabled;
  disabled.enabled = false;
  disabled.certificateAuthorities = {dir.Path("none.pem")};
  auto none = LoadTLSConfig(&disabled);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), nullptr);

  Config broken;
  broken.certificate = {cert, dir.Path("gone.pem"), "", ""};
  broken.certificateAuthorities = {dir.Path("none.pem")};
  auto joined = LoadTLSConfig(&broken);
  ASSERT_FALSE(joined.ok());
  const std::string text = joined.error().Message();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(TlsHostname, Matches) {
  struct Case {
    const KeyPair* cert;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {&W().wildcard, "a.example.com", true},
      {&W().wildcard, "A.EXAMPLE.COM.", true},
      {&W().wildcard, "example.com", false},
      {&W().wildcard, "a.b.example.com", false},
      {&W().cnOnly, "localhost", true},
      {&W().namedOther, "localhost", false},
      {&W().server, "[::1]", true},
      {&W().server, "127.0.0.1", true},
      {&W().server, "127.0.0.2", false},
      {&W().server, "LocalHost", true},
      {&W().server, "", true},
  };
  for (const auto& c : cases) {
    X509Ptr cert = ParseCert(c.cert->certificate);
    EXPECT_EQ(!VerifyHostname(cert.get(), c.host), c.ok) << c.host;
  }
  X509Ptr server = ParseCert(W().server.certificate);
  EXPECT_EQ(VerifyHostname(server.get(), "wrong.example").Message(),
            "x509: certificate is valid for localhost, not wrong.example");
  EXPECT_FALSE(ValidHostname("a..b", false));
  EXPECT_TRUE(ValidHostname("a-b.c.", false));
  EXPECT_FALSE(ValidHostname("-a.b", false));
  EXPECT_FALSE(ValidHostname("*.b", false));
  EXPECT_TRUE(ValidHostname("*.b", true));
}

struct Outcome {
  bool client = false;
  bool server = false;
  std::string clientCheck;
  std::string serverCheck;
};

Outcome Handshake(const SslCtxPtr& clientCtx, const SslCtxPtr& serverCtx, const std::string& sni) {
  // A side that gives up closes its end; the other must see an error, not a signal.
  static const bool kIgnorePipe = (signal(SIGPIPE, SIG_IGN), true);
  (void)kIgnorePipe;
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SSL* c = SSL_new(clientCtx.get());
  SSL* s = SSL_new(serverCtx.get());
  SSL_set_fd(c, fds[0]);
  SSL_set_fd(s, fds[1]);
  if (!sni.empty()) SSL_set_tlsext_host_name(c, sni.c_str());
  Outcome out;
  std::thread server([&] {
    out.server = SSL_accept(s) == 1;
    // TLS 1.3 servers finish before they see the client's verdict; a read settles it.
    if (out.server) {
      char byte;
      out.server = SSL_read(s, &byte, 1) == 1;
    }
    shutdown(fds[1], SHUT_RDWR);
  });
  out.client = SSL_connect(c) == 1;
  if (out.client) out.client = SSL_write(c, "x", 1) == 1;
  shutdown(fds[0], SHUT_RDWR);
  server.join();
  out.clientCheck = CheckError(c);
  out.serverCheck = CheckError(s);
  SSL_free(c);
  SSL_free(s);
  close(fds[0]);
  close(fds[1]);
  ERR_clear_error();
  return out;
}

std::shared_ptr<const Certificate> Cert(const KeyPair& pair, const std::string& extraChain = "") {
  auto got = LoadCertificate({pair.certificate + extraChain, pair.key, "", ""});
  EXPECT_TRUE(got.ok()) << got.error().Message();
  return got.value();
}

std::shared_ptr<CertPool> Pool(const std::string& pem) {
  return LoadCertificateAuthorities({pem}).pool;
}

SslCtxPtr Server(const KeyPair& pair, const std::string& chain = "") {
  TLSConfig config;
  config.certificate = Cert(pair, chain);
  return BuildServerConfig(&config, "").value();
}

TEST(TlsHandshake, ClientModes) {
  const std::string ca = W().pki.CaCertificate();
  const std::string pin = Fingerprint(ParseCert(ca).get());
  struct Case {
    const char* name;
    TLSVerificationMode mode;
    std::string roots;  // empty: the system's
    std::string host;
    std::vector<std::string> pins;
    std::string fingerprint;
    const KeyPair* server;
    bool ok;
    std::string check;  // prefix of the check's error
  };
  const Case cases[] = {
      {"full", TLSVerificationMode::Full, ca, "localhost", {}, "", &W().server, true, ""},
      {"full, wrong host", TLSVerificationMode::Full, ca, "wrong.example", {}, "", &W().server, false,
       "x509: certificate is valid for localhost, not wrong.example"},
      {"full, other authority", TLSVerificationMode::Full, ca, "localhost", {}, "", &W().strangerServer, false, "x509: "},
      {"full, pin", TLSVerificationMode::Full, ca, "localhost", {pin}, "", &W().server, true, ""},
      {"full, wrong pin", TLSVerificationMode::Full, ca, "localhost", {"AAAA"}, "", &W().server, false,
       "provided CA certificate pins doesn't match"},
      {"certificate ignores the host", TLSVerificationMode::Certificate, ca, "wrong.example", {}, "", &W().server, true, ""},
      {"certificate, other authority", TLSVerificationMode::Certificate, ca, "localhost", {}, "", &W().strangerServer, false, "x509: "},
      {"none", TLSVerificationMode::None, ca, "wrong.example", {}, "", &W().strangerServer, true, ""},
      {"strict", TLSVerificationMode::Strict, ca, "localhost", {}, "", &W().server, true, ""},
      {"strict, wrong host", TLSVerificationMode::Strict, ca, "wrong.example", {}, "", &W().server, false, ""},
      {"strict, pin", TLSVerificationMode::Strict, ca, "localhost", {pin}, "", &W().server, true, ""},
      {"strict, wrong pin", TLSVerificationMode::Strict, ca, "localhost", {"AAAA"}, "", &W().server, false,
       "provided CA certificate pins doesn't match"},
      {"fingerprint trusts the sent CA", TLSVerificationMode::Full, "", "localhost", {}, Sha256Hex(ca), &W().server, true, ""},
      {"fingerprint of a leaf trusts nothing", TLSVerificationMode::Full, "", "localhost", {},
       Sha256Hex(W().server.certificate), &W().server, false, "x509: "},
      {"fingerprint that is no hex", TLSVerificationMode::Full, "", "localhost", {}, "zz", &W().server, false,
       "decode 'ca_trusted_fingerprint': "},
  };
  for (const auto& c : cases) {
    TLSConfig config;
    config.verification = c.mode;
    if (!c.roots.empty()) config.rootCAs = Pool(c.roots);
    config.caSha256 = c.pins;
    config.caTrustedFingerprint = c.fingerprint;
    auto client = BuildModuleClientConfig(&config, c.host);
    ASSERT_TRUE(client.ok()) << c.name;
    // The server sends its CA along, as the fingerprint trust needs it on the wire.
    const std::string chain = c.server == &W().strangerServer ? W().stranger.CaCertificate() : ca;
    Outcome out = Handshake(client.value(), Server(*c.server, chain), c.host);
    EXPECT_EQ(out.client, c.ok) << c.name << ": " << out.clientCheck;
    EXPECT_EQ(out.clientCheck.substr(0, c.check.size()), c.check) << c.name;
  }
}

TEST(TlsHandshake, FingerprintTrustStaysForLaterHandshakes) {
  TLSConfig config;
  config.caTrustedFingerprint = Sha256Hex(W().pki.CaCertificate());
  auto client = BuildModuleClientConfig(&config, "localhost").value();
  EXPECT_TRUE(Handshake(client, Server(W().server, W().pki.CaCertificate()), "localhost").client);
  // Now the CA is trusted without being sent.
  EXPECT_TRUE(Handshake(client, Server(W().server), "localhost").client);
  EXPECT_EQ(config.rootCAs, nullptr) << "the source's settings are left alone";
}

TEST(TlsHandshake, WithoutSettingsTheClientStillVerifies) {
  auto client = BuildModuleClientConfig(nullptr, "localhost").value();
  Outcome out = Handshake(client, Server(W().server), "localhost");
  EXPECT_FALSE(out.client);
  EXPECT_NE(out.clientCheck.find("x509: "), std::string::npos) << out.clientCheck;
}

TEST(TlsHandshake, ServerChecksClientCertificates) {
  const std::string ca = W().pki.CaCertificate();
  struct Case {
    const char* name;
    TLSVerificationMode mode;
    TLSClientAuth auth;
    const KeyPair* clientCert;  // none: the client sends no certificate
    std::vector<std::string> pins;
    bool ok;
  };
  const Case cases[] = {
      {"full, optional, no certificate", TLSVerificationMode::Full, TLSClientAuth::Optional, nullptr, {}, true},
      {"certificate, optional, no certificate", TLSVerificationMode::Certificate, TLSClientAuth::Optional, nullptr, {}, true},
      {"full, required, no certificate", TLSVerificationMode::Full, TLSClientAuth::Required, nullptr, {}, false},
      // Mode full also holds the client's certificate to the name the client asked for.
      {"full, required, certificate for the requested name", TLSVerificationMode::Full, TLSClientAuth::Required, &W().clientLocal, {}, true},
      {"full, required, certificate for another name", TLSVerificationMode::Full, TLSClientAuth::Required, &W().client, {}, false},
      {"certificate, required, any name", TLSVerificationMode::Certificate, TLSClientAuth::Required, &W().client, {}, true},
      {"certificate, required, stranger's", TLSVerificationMode::Certificate, TLSClientAuth::Required, &W().strangerServer, {}, false},
      {"strict with pins, no certificate", TLSVerificationMode::Strict, TLSClientAuth::Optional, nullptr, {"AAAA"}, false},
  };
  for (const auto& c : cases) {
    TLSConfig server;
    server.verification = c.mode;
    server.clientAuth = c.auth;
    server.clientCAs = Pool(ca);
    server.caSha256 = c.pins;
    server.certificate = Cert(W().server);
    TLSConfig client;
    client.rootCAs = Pool(ca);
    if (c.clientCert) client.certificate = Cert(*c.clientCert);
    Outcome out = Handshake(BuildModuleClientConfig(&client, "localhost").value(),
                            BuildServerConfig(&server, "").value(), "localhost");
    EXPECT_EQ(out.server, c.ok) << c.name << ": " << out.serverCheck;
  }
}

TEST(TlsHandshake, WeakVersionsParseButAreNotNegotiated) {
  TLSConfig client;
  client.rootCAs = Pool(W().pki.CaCertificate());
  client.versions = {UnpackVersion("TLSv1").value(), UnpackVersion("TLSv1.1").value()};
  Outcome out = Handshake(BuildModuleClientConfig(&client, "localhost").value(), Server(W().server), "localhost");
  EXPECT_FALSE(out.client);
}

TEST(TlsLogger, TlsRecordsGoNowhereUntilACoreIsStored) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logp::NewLogger("tls").Errorf("Failed reading CA certificate: boom");
  (void)LoadCertificateAuthorities({"/nonexistent/ca.pem"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  std::vector<std::string> seen;
  logp::StoreLogger([&](logp::Level, const std::string& name, const std::string& message) {
    seen.push_back(name + ": " + message);
  });
  (void)LoadCertificateAuthorities({"/nonexistent/ca.pem"});
  logp::StoreLogger(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "tls: Failed reading CA certificate: open /nonexistent/ca.pem: no such file or directory");
}

}  // namespace
}  // namespace agent::tlscommon
