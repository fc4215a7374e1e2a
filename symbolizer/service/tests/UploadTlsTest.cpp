#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Pki.h"
#include "TestServer.h"
#include "Upload.h"
#include "support/LocalHttp.h"

namespace symbolizer {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// One request over TLS; "handshake failed" or "no reply" when the server did not serve it.
std::string Request(const std::string& address, const std::string& caPem, const agent::testpeer::KeyPair* client) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  X509_free(ca);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (client) {
    BIO* c = BIO_new_mem_buf(client->certificate.data(), static_cast<int>(client->certificate.size()));
    X509* cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
    BIO_free(c);
    BIO* k = BIO_new_mem_buf(client->key.data(), static_cast<int>(client->key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
    BIO_free(k);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  int fd = testing::ConnectTcp(address);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (fd >= 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    if (SSL_connect(ssl) == 1) {
      const std::string request = "GET /health/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      char buf[4096];
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
      if (out.empty()) out = "no reply";
    } else {
      out = "handshake failed";
    }
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return out;
}

// The upload API behind TLS that requires client certificates signed by the configured CA.
TEST(UploadTlsTest, ClientsWithoutACertificateOfTheAuthorityAreRefused) {
  agent::testpeer::Pki pki, stranger;
  const auto serverPair = pki.Issue({"127.0.0.1"}, false);
  const auto clientPair = pki.Issue({"uploader"}, true);
  const auto strangerPair = stranger.Issue({"uploader"}, true);
  const fs::path dir = fs::temp_directory_path() / ("upload-tls-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Write(dir / "server.pem", serverPair.certificate);
  Write(dir / "server.key", serverPair.key);
  Write(dir / "ca.pem", pki.CaCertificate());
  Write(dir / "config.yml", "frame-symbolizer:\n  host: \"127.0.0.1:0\"\n  ssl:\n    certificate: " + (dir / "server.pem").string() +
                                "\n    key: " + (dir / "server.key").string() + "\n    certificate_authorities: [" +
                                (dir / "ca.pem").string() + "]\noutput:\n  trovex:\n    hosts: [\"http://127.0.0.1:1\"]\n");

  auto service = tvqconfig::Service::NewService();
  ASSERT_TRUE(service.ok());
  agent::flags::FlagSet set("test");
  auto parsed = service.value()->SourceConfigurations(set, {"-c", (dir / "config.yml").string()}, {});
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  auto symbolizer = std::make_shared<Service>();
  symbolizer->config = service.value();
  auto made = configureUploadServer(trovex::Context::Background(), symbolizer);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto server = std::move(made.value());
  std::thread serving([&] { (void)server->Serve(); });

  const std::string address = server->Address();
  std::string accepted = Request(address, pki.CaCertificate(), &clientPair);
  EXPECT_EQ(accepted.rfind("HTTP/1.1 200", 0), 0u) << accepted;
  EXPECT_NE(accepted.find("{}"), std::string::npos) << accepted;
  for (const auto* pair : {static_cast<const agent::testpeer::KeyPair*>(nullptr), &strangerPair}) {
    std::string refused = Request(address, pki.CaCertificate(), pair);
    EXPECT_EQ(refused.find("HTTP/1.1"), std::string::npos) << refused;
  }
  // Plain HTTP to the TLS port gets no HTTP reply.
  {
    int fd = testing::ConnectTcp(address);
    ASSERT_GE(fd, 0);
    const std::string plain = "GET /health/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)send(fd, plain.data(), plain.size(), MSG_NOSIGNAL);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    close(fd);
    EXPECT_EQ(out.find("200 OK"), std::string::npos) << out;
  }
  server->Close();
  serving.join();
  fs::remove_all(dir);
}

TEST(UploadTlsTest, AnSslSectionThatCannotBeLoadedFailsTheServer) {
  const fs::path dir = fs::temp_directory_path() / ("upload-tls-bad-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string ssl;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"    certificate: " + (dir / "missing.pem").string() + "\n    key: " + (dir / "missing.key").string() + "\n", true},
      {"    enabled: true\n", true},
      {"    enabled: false\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssl);
    Write(dir / "config.yml",
          "frame-symbolizer:\n  host: \"127.0.0.1:0\"\n  ssl:\n" + c.ssl + "output:\n  trovex:\n    hosts: [\"http://127.0.0.1:1\"]\n");
    auto service = tvqconfig::Service::NewService();
    ASSERT_TRUE(service.ok());
    agent::flags::FlagSet set("test");
    ASSERT_TRUE(service.value()->SourceConfigurations(set, {"-c", (dir / "config.yml").string()}, {}).ok());
    auto symbolizer = std::make_shared<Service>();
    symbolizer->config = service.value();
    auto made = configureUploadServer(trovex::Context::Background(), symbolizer);
    EXPECT_EQ(!made.ok(), c.fails) << (made.ok() ? std::string("served") : made.error().Message());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace symbolizer
