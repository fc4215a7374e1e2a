#include "support/TlsServer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

int AcceptAny(int, X509_STORE_CTX*) { return 1; }

}  // namespace

SSL_CTX* NewServerContext(const std::string& certChainPem, const std::string& keyPem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* bio = BIO_new_mem_buf(certChainPem.data(), static_cast<int>(certChainPem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  while (X509* link = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
    SSL_CTX_add_extra_chain_cert(ctx, link);
  BIO_free(bio);
  ERR_clear_error();
  bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    EVP_PKEY_free(key);
    SSL_CTX_free(ctx);
    throw std::runtime_error("TLS test server: unusable key");
  }
  EVP_PKEY_free(key);
  return ctx;
}

TlsServer::TlsServer(TlsServerOptions options) : options_(std::move(options)) {
  ctx_ = NewServerContext(options_.certChainPem, options_.keyPem);
  if (options_.minVersion) SSL_CTX_set_min_proto_version(ctx_, options_.minVersion);
  if (options_.maxVersion) SSL_CTX_set_max_proto_version(ctx_, options_.maxVersion);
  if (!options_.cipherList.empty()) SSL_CTX_set_cipher_list(ctx_, options_.cipherList.c_str());
  if (!options_.cipherSuites.empty())
    SSL_CTX_set_ciphersuites(ctx_, options_.cipherSuites.c_str());
  if (!options_.groups.empty()) SSL_CTX_set1_groups_list(ctx_, options_.groups.c_str());
  if (options_.askClientCertificate) SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, AcceptAny);
  server_ = std::make_unique<LoopbackServer>(
      [this](int fd, const std::atomic<bool>& stopping) { Serve(fd, stopping); }, options_.ipv6);
}

TlsServer::~TlsServer() {
  server_.reset();
  SSL_CTX_free(ctx_);
}

std::vector<TlsSession> TlsServer::Sessions() {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_;
}

void TlsServer::Serve(int fd, const std::atomic<bool>& stopping) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  TlsSession session;
  session.handshakeOk = SSL_accept(ssl) == 1;
  if (session.handshakeOk) {
    session.protocol = SSL_get_version(ssl);
    session.cipher = SSL_get_cipher_name(ssl);
    session.groupNid = SSL_get_negotiated_group(ssl);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    session.serverName = name != nullptr ? name : "";
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char subject[256];
      X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
      session.clientSubject = subject;
      X509_free(peer);
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
      session.clientChainLength = chain != nullptr ? sk_X509_num(chain) : 0;
    }
    char buffer[4096];
    while (!stopping) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      session.received.append(buffer, static_cast<size_t>(n));
      if (SSL_write(ssl, buffer, n) <= 0) break;
    }
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  std::lock_guard<std::mutex> guard(lock_);
  sessions_.push_back(session);
}

std::unique_ptr<LoopbackServer> MakeEchoServer(bool ipv6) {
  return std::make_unique<LoopbackServer>(
      [](int fd, const std::atomic<bool>& stopping) {
        char buffer[4096];
        while (!stopping) {
          ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          if (send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
      },
      ipv6);
}

std::unique_ptr<LoopbackServer> MakeSilentServer() {
  return std::make_unique<LoopbackServer>([](int, const std::atomic<bool>& stopping) {
    while (!stopping) usleep(10000);
  });
}
