#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/ArtifactServer.h"

namespace {

constexpr size_t kKeptKeyMaxBytes = 64 * 1024;

bool PublicHalfOfKeptKey(const std::string& privatePem, std::string& publicPem) {
  BIO* in = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
  EVP_PKEY* pkey = in != nullptr ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  bool ok = pkey != nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA;
  BIO* out = ok ? BIO_new(BIO_s_mem()) : nullptr;
  ok = out != nullptr && PEM_write_bio_PUBKEY(out, pkey) == 1;
  if (ok) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    publicPem.assign(data, static_cast<size_t>(length));
  }
  BIO_free(out);
  EVP_PKEY_free(pkey);
  return ok;
}

bool WriteOwnerOnly(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool ok = written == text.size() && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

}  // namespace

namespace RunArtifacts {

bool KeptKey(const std::string& path, int bits, ManifestKey& key, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ManifestKey kept;
    char chunk[4096];
    ssize_t n = 0;
    // A PEM key is a few KiB; anything far larger is not one.
    while (kept.privatePem.size() <= kKeptKeyMaxBytes &&
           ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))) {
      if (n > 0) kept.privatePem.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    if (n < 0 || kept.privatePem.size() > kKeptKeyMaxBytes ||
        !PublicHalfOfKeptKey(kept.privatePem, kept.publicPem)) {
      error = path + " holds no RSA private key";
      return false;
    }
    key = std::move(kept);
    return true;
  }
  if (errno != ENOENT) {
    error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  ManifestKey made = ArtifactTestKit::MakeKey(bits);
  const std::string partial = path + ".partial";
  if (made.privatePem.empty() || !WriteOwnerOnly(partial, made.privatePem) ||
      rename(partial.c_str(), path.c_str()) != 0) {
    error = "cannot keep the key at " + path + ": " + strerror(errno);
    unlink(partial.c_str());
    return false;
  }
  key = std::move(made);
  return true;
}

}  // namespace RunArtifacts
