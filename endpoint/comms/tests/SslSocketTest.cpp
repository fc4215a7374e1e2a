#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include "support/Localhost.h"
#include "support/LogCapture.h"
#include "support/TestPki.h"
#include "support/TlsServer.h"
#include "support/TransportFixture.h"

namespace {

using Comms::Transport::SslSocket;

class SslSocketTest : public TransportTest {
 protected:
  TlsConfig Trusting(const Issued& ca) {
    TlsConfig tls;
    tls.enabled = true;
    EXPECT_EQ(tls.LoadCaBundle(ca.certPem), 0);
    return tls;
  }
  TlsServerOptions Serving(const Issued& leaf, const std::string& chain = "") {
    TlsServerOptions options;
    options.certChainPem = leaf.certPem + chain;
    options.keyPem = leaf.keyPem;
    return options;
  }
  static std::vector<TlsSession> WaitSessions(TlsServer& server, size_t count) {
    Eventually([&] { return server.Sessions().size() >= count; });
    return server.Sessions();
  }

  Issued ca_ = TestPki::MakeCa("transport CA");
  Issued leaf_ = TestPki::MakeLeaf("transport server", ca_);
};

TEST_F(SslSocketTest, TrustedServerEchoes) {
  // The name is what the client sends as the server's name.
  if (!LocalhostResolves()) GTEST_SKIP() << kNoLocalhost;
  TlsServer server(Serving(leaf_));
  SslSocket socket(Config("localhost:" + std::to_string(server.Port()), Trusting(ca_)));
  EXPECT_EQ(socket.Kind(), 2);
  ASSERT_EQ(socket.Connect(2), 0);
  EXPECT_EQ(Echo(socket, "through TLS"), "through TLS");
  socket.Close();
  auto sessions = WaitSessions(server, 1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].serverName, "localhost");
  EXPECT_EQ(sessions[0].received, "through TLS");
}

TEST_F(SslSocketTest, NegotiatesWhatTheSettingsAllow) {
  struct Case {
    const char* name;
    int serverMax;
    std::vector<uint16_t> protocols;
    std::vector<uint16_t> ciphers;
    std::vector<uint16_t> curves;
    bool connects;
    const char* protocol;
    const char* cipher;
    int group;
  } cases[] = {
      {"TLS 1.2 allowed", TLS1_2_VERSION, {2, 3}, {}, {}, true, "TLSv1.2", nullptr, 0},
      {"TLS 1.3 only against a TLS 1.2 server", TLS1_2_VERSION, {3}, {}, {}, false, nullptr,
       nullptr, 0},
      {"TLS 1.3 suite only", 0, {}, {23}, {}, true, "TLSv1.3", "TLS_AES_256_GCM_SHA384", 0},
      {"TLS 1.2 cipher", TLS1_2_VERSION, {}, {17}, {}, true, "TLSv1.2",
       "ECDHE-ECDSA-AES128-GCM-SHA256", 0},
      {"X25519", 0, {}, {}, {3}, true, "TLSv1.3", nullptr, NID_X25519},
      {"P-384", 0, {}, {}, {1}, true, "TLSv1.3", nullptr, NID_secp384r1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerOptions options = Serving(leaf_);
    options.maxVersion = c.serverMax;
    TlsServer server(options);
    TlsConfig tls = Trusting(ca_);
    tls.supportedProtocols = c.protocols;
    tls.cipherSuites = c.ciphers;
    tls.curveTypes = c.curves;
    SslSocket socket(Config(server.Address(), tls));
    EXPECT_EQ(socket.Connect(2) == 0, c.connects);
    EXPECT_EQ(socket.IsConnected(), c.connects);
    if (!c.connects) continue;
    EXPECT_EQ(Echo(socket, "x"), "x");
    socket.Close();
    auto sessions = WaitSessions(server, 1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].protocol, c.protocol);
    if (c.cipher != nullptr) {
      EXPECT_EQ(sessions[0].cipher, c.cipher);
    }
    if (c.group != 0) {
      EXPECT_EQ(sessions[0].groupNid, c.group);
    }
  }
}

TEST_F(SslSocketTest, RefusesSettingsTheLibraryRejects) {
  TlsServer server(Serving(leaf_));
  struct Case {
    const char* name;
    std::vector<uint16_t> ciphers;
    std::vector<uint16_t> curves;
    int32_t status;
  } cases[] = {
      {"unknown cipher code", {99}, {}, StatusCode::OpenSSLFailedToSetCiphers},
      {"unknown curve code", {}, {9}, StatusCode::OpenSSLFailedToSetCurves},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig tls = Trusting(ca_);
    tls.cipherSuites = c.ciphers;
    tls.curveTypes = c.curves;
    SslSocket socket(Config(server.Address(), tls));
    EXPECT_EQ(socket.Connect(2), c.status);
    EXPECT_FALSE(socket.IsConnected());
  }
}

TEST_F(SslSocketTest, VerificationOfThePeer) {
  const Issued stranger = TestPki::MakeCa("stranger CA");
  const Issued selfSigned = TestPki::MakeSelfSigned("self-signed server");
  const Issued elsewhere = TestPki::MakeLeaf("elsewhere", ca_, "DNS:elsewhere.test");
  const Issued strangerLeaf = TestPki::MakeLeaf("stranger leaf", stranger);
  struct Case {
    const char* name;
    const Issued* served;
    bool verifyPeer;
    bool verifyHostname;
    int32_t status;
  } cases[] = {
      {"untrusted chain", &strangerLeaf, true, true,
       StatusCode::CertificateVerificationFailed},
      {"untrusted chain, verification off", &strangerLeaf, false,
       false, 0},
      {"self-signed", &selfSigned, true, true, StatusCode::CertificateVerificationFailed},
      {"self-signed, verification off", &selfSigned, false, false, 0},
      {"host name mismatch", &elsewhere, true, true, StatusCode::CertificateVerificationFailed},
      {"host name not checked", &elsewhere, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(Serving(*c.served));
    TlsConfig tls = Trusting(ca_);
    tls.verifyPeer = c.verifyPeer;
    tls.verifyHostname = c.verifyHostname;
    LogCapture log;
    SslSocket socket(Config(server.Address(), tls));
    EXPECT_EQ(socket.Connect(2), c.status);
    EXPECT_EQ(socket.IsConnected(), c.status == 0);
    if (c.status != 0) {
      EXPECT_EQ(log.Count("Certificate verification failed, openssl error code"), 1u);
    }
  }
}

TEST_F(SslSocketTest, Ipv6LiteralIsTheVerifiedHost) {
  TlsServerOptions options = Serving(leaf_);
  options.ipv6 = true;
  TlsServer server(options);
  SslSocket socket(Config(server.Address(), Trusting(ca_)));
  ASSERT_EQ(socket.Connect(2), 0);
  EXPECT_EQ(Echo(socket, "v6"), "v6");
  const Issued v4Only = TestPki::MakeLeaf("v4 only", ca_, "IP:127.0.0.1");
  options.certChainPem = v4Only.certPem;
  options.keyPem = v4Only.keyPem;
  TlsServer wrongName(options);
  SslSocket refused(Config(wrongName.Address(), Trusting(ca_)));
  EXPECT_EQ(refused.Connect(2), StatusCode::CertificateVerificationFailed);
}

TEST_F(SslSocketTest, StateChecksComeBeforeOrAfterTheConnection) {
  auto server = MakeEchoServer();
  TlsConfig off = Trusting(ca_);
  off.enabled = false;
  SslSocket disabled(Config(server->Address(), off));
  EXPECT_EQ(disabled.Connect(2), StatusCode::InvalidState);
  EXPECT_EQ(server->Accepted(), 0u);

  TlsConfig noCa;
  noCa.enabled = true;
  noCa.verifyPeer = false;
  SslSocket caless(Config(server->Address(), noCa));
  EXPECT_EQ(caless.Connect(2), StatusCode::InvalidState);
  EXPECT_TRUE(Eventually([&] { return server->Accepted() == 1; }));
  EXPECT_FALSE(caless.IsConnected());

  TlsConfig halfClient = Trusting(ca_);
  halfClient.certificate = leaf_.certPem;
  SslSocket half(Config(server->Address(), halfClient));
  EXPECT_EQ(half.Connect(2), StatusCode::InvalidParameter);
}

TEST_F(SslSocketTest, SilentServerTimesOutTheHandshake) {
  auto silent = MakeSilentServer();
  LogCapture log;
  SslSocket socket(Config(silent->Address(), Trusting(ca_)));
  EXPECT_EQ(socket.Connect(2), StatusCode::Timeout);
  EXPECT_EQ(log.Count("SSL handshake with server at " + silent->Address() +
                      ", connection timed out."),
            1u);
}

TEST_F(SslSocketTest, ClientCertificateWithItsChain) {
  const Issued client = TestPki::MakeLeaf("agent client", ca_, "", true);
  std::string chain;
  for (int i = 0; i < 25; ++i) chain += TestPki::MakeCa("chain " + std::to_string(i)).certPem;
  TlsServerOptions options = Serving(leaf_);
  options.askClientCertificate = true;
  TlsServer server(options);
  TlsConfig tls = Trusting(ca_);
  tls.certificate = client.certPem + chain;
  tls.key = client.keyPem;
  LogCapture log;
  SslSocket socket(Config(server.Address(), tls));
  ASSERT_EQ(socket.Connect(2), 0);
  EXPECT_EQ(Echo(socket, "with client certificate"), "with client certificate");
  socket.Close();
  auto sessions = WaitSessions(server, 1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].clientChainLength, 20);
  EXPECT_NE(sessions[0].clientSubject.find("agent client"), std::string::npos);
  EXPECT_EQ(log.Count("Set client chain certificate"), 20u);
  EXPECT_EQ(log.Count("  Subject: CN = agent client"), 1u);

  TlsConfig mismatched = Trusting(ca_);
  mismatched.certificate = client.certPem;
  mismatched.key = leaf_.keyPem;
  SslSocket wrongKey(Config(server.Address(), mismatched));
  EXPECT_EQ(wrongKey.Connect(2), StatusCode::OpenSslFailure);
  EXPECT_FALSE(wrongKey.IsConnected());
}

// The CA named by fingerprint becomes trusted; the server's chain must still lead to it.
TEST_F(SslSocketTest, TrustedFingerprintAddsACaOnly) {
  const Issued intermediate = TestPki::MakeCa("intermediate", &ca_);
  const Issued chained = TestPki::MakeLeaf("chained server", intermediate);
  const Issued forger = TestPki::MakeCa("forger CA");
  const Issued foreign = TestPki::MakeLeaf("foreign server", forger);
  const Issued forged = TestPki::MakeForgedLeaf("forged server", ca_);
  struct Case {
    const char* name;
    std::string fingerprint;
    TlsServerOptions served;
    int32_t status;
    bool accepted;
  } cases[] = {
      {"leaf and CA presented", ca_.fingerprint, Serving(leaf_, ca_.certPem), 0, true},
      {"chain through an intermediate", ca_.fingerprint,
       Serving(chained, intermediate.certPem + ca_.certPem), 0, true},
      {"intermediate named", intermediate.fingerprint, Serving(chained, intermediate.certPem), 0,
       true},
      {"leaf named", leaf_.fingerprint, Serving(leaf_), 0, true},
      {"other fingerprint", forger.fingerprint, Serving(leaf_, ca_.certPem),
       StatusCode::CertificateVerificationFailed, false},
      {"foreign leaf beside the named CA", ca_.fingerprint, Serving(foreign, ca_.certPem),
       StatusCode::CertificateVerificationFailed, false},
      {"leaf claiming the named CA as issuer", ca_.fingerprint, Serving(forged, ca_.certPem),
       StatusCode::CertificateVerificationFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.served);
    TlsConfig tls;
    tls.enabled = true;
    ASSERT_EQ(tls.LoadCaBundle(TestPki::MakeCa("unrelated").certPem), 0);
    tls.caTrustedFingerprint = c.fingerprint;
    SslSocket socket(Config(server.Address(), tls));
    EXPECT_EQ(socket.Connect(2), c.status);
    EXPECT_EQ(socket.GetConfig().tls.acceptedCaAdded, c.accepted);
  }

  // Once accepted, the CA is trusted for the socket's later connections, and no more.
  TlsServer good(Serving(leaf_, ca_.certPem));
  TlsServer bad(Serving(forged, ca_.certPem));
  TlsConfig tls;
  tls.enabled = true;
  tls.caTrustedFingerprint = ca_.fingerprint;
  ASSERT_EQ(tls.LoadCaBundle(TestPki::MakeCa("unrelated").certPem), 0);
  SslSocket first(Config(good.Address(), tls));
  ASSERT_EQ(first.Connect(2), 0);
  first.Close();
  SslSocket later(Config(bad.Address(), first.GetConfig().tls));
  EXPECT_EQ(later.Connect(2), StatusCode::CertificateVerificationFailed);
  SslSocket again(Config(good.Address(), first.GetConfig().tls));
  EXPECT_EQ(again.Connect(2), 0);
}

}  // namespace
