#include "Hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>

#include "File.h"
#include "StringLib.h"
#include "TraceStatus.h"

namespace {

constexpr uint64_t kHashSizeLimit = 1073741824;
constexpr size_t kHashChunk = 8192;
constexpr uint32_t kFnvPrime = 16777619;

const EVP_MD* DigestOf(int32_t algorithm) {
  switch (algorithm) {
    case Hash::Md5: return EVP_md5();
    case Hash::Sha1: return EVP_sha1();
    case Hash::Sha256: return EVP_sha256();
    case Hash::Sha512: return EVP_sha512();
    default: return nullptr;
  }
}

// The selected computations in the order MD5, SHA-1, SHA-256; a failed creation stays in the
// list as a computation without context, so that its first use fails.
std::vector<std::shared_ptr<Hash>> CreateSelected(bool md5, bool sha1, bool sha256) {
  std::vector<std::shared_ptr<Hash>> hashes;
  if (md5) hashes.push_back(Hash::Create(Hash::Md5));
  if (sha1) hashes.push_back(Hash::Create(Hash::Sha1));
  if (sha256) hashes.push_back(PlatformHash::CreateSha256());
  return hashes;
}

StatusCode WriteDigests(const std::vector<std::shared_ptr<Hash>>& hashes, DigestSet& digests) {
  // Every computation is finished before the first text is written.
  for (const auto& hash : hashes) {
    std::string digest;
    const StatusCode status = hash->Final(digest);
    if (status != StatusCode::Success) return status;
  }
  for (const auto& hash : hashes) {
    std::string hex;
    const StatusCode status = hash->FinalHex(hex);
    if (status != StatusCode::Success) return status;
    switch (hash->GetAlgorithm()) {
      case Hash::Md5: digests.md5 = std::move(hex); break;
      case Hash::Sha1: digests.sha1 = std::move(hex); break;
      default: digests.sha256 = std::move(hex); break;
    }
  }
  return StatusCode::Success;
}

// Puts the descriptor's status flags back however the hashing ends.
class FlagsRestorer {
 public:
  FlagsRestorer(int fd, int flags) : fd_(fd), flags_(flags) {}
  ~FlagsRestorer() { fcntl(fd_, F_SETFL, flags_); }
  FlagsRestorer(const FlagsRestorer&) = delete;
  FlagsRestorer& operator=(const FlagsRestorer&) = delete;

 private:
  int fd_;
  int flags_;
};

}  // namespace

std::shared_ptr<Hash> Hash::Create(int32_t algorithm) {
  std::shared_ptr<Hash> hash(new Hash(algorithm));
  const EVP_MD* md = DigestOf(algorithm);
  if (!md) return hash;
  hash->context_ = EVP_MD_CTX_new();
  if (hash->context_ && EVP_DigestInit_ex(hash->context_, md, nullptr) != 1) {
    EVP_MD_CTX_free(hash->context_);
    hash->context_ = nullptr;
  }
  return hash;
}

Hash::~Hash() { EVP_MD_CTX_free(context_); }

StatusCode Hash::Update(const void* data, size_t length) {
  if (!data) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (!context_ || finalised_ || !DigestOf(algorithm_)) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (EVP_DigestUpdate(context_, data, length) != 1) NV_RETURN_TRACED(StatusCode::InvalidState);
  return StatusCode::Success;
}

StatusCode Hash::Final(std::string& digest) {
  if (!context_) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (!finalised_) {
    const EVP_MD* md = DigestOf(algorithm_);
    if (!md) NV_RETURN_TRACED(StatusCode::InvalidState);
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, bytes, &length) != 1)
      NV_RETURN_TRACED(StatusCode::InvalidState);
    digest_.assign(reinterpret_cast<const char*>(bytes), length);
    finalised_ = true;
  }
  digest = digest_;
  return StatusCode::Success;
}

StatusCode Hash::FinalHex(std::string& hex) {
  std::string digest;
  const StatusCode status = Final(digest);
  if (status != StatusCode::Success) return status;
  return StringLib::HexEncode(digest.data(), digest.size(), hex);
}

StatusCode Hash::ComputeDigests(const void* data, size_t length, DigestSet& digests, bool md5,
                                bool sha1, bool sha256) {
  if (!data) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const auto hashes = CreateSelected(md5, sha1, sha256);
  if (hashes.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  for (const auto& hash : hashes) {
    const StatusCode status = hash->Update(data, length);
    if (status != StatusCode::Success) return status;
  }
  return WriteDigests(hashes, digests);
}

StatusCode Hash::HashFile(const std::string& path, DigestSet& digests, bool md5, bool sha1,
                          bool sha256) {
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  File file;
  const StatusCode status = file.OpenRead(path, O_RDONLY);
  if (status != StatusCode::Success) return status;
  return HashDescriptor(file, digests, md5, sha1, sha256, false);
}

StatusCode Hash::HashDescriptor(File& file, DigestSet& digests, bool md5, bool sha1,
                                bool sha256, bool noSizeLimit) {
  if (!file.IsOpen()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const auto hashes = CreateSelected(md5, sha1, sha256);
  const StatusCode status = HashOpenFileData(file, hashes, noSizeLimit);
  if (status != StatusCode::Success) return status;
  return WriteDigests(hashes, digests);
}

StatusCode Hash::HashOpenFileData(File& file, const std::vector<std::shared_ptr<Hash>>& hashes,
                                  bool noSizeLimit) {
  if (hashes.empty() || !hashes.front()) NV_RETURN_TRACED(StatusCode::InvalidParameter);

  const int fd = file.Descriptor();
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) SystemStatus::Set(errno);
    NV_LOG(LogInfo, "Cannot stat open file for hashing");
    NV_RETURN_TRACED(StatusCode::InvalidFile);
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (!noSizeLimit && size > kHashSizeLimit) {
    NV_LOG(LogInfo, "Will not hash file over 1GB");
    NV_RETURN_TRACED(StatusCode::TooBig);
  }
  StatusCode status = file.Seek(0, SEEK_SET);
  if (status != StatusCode::Success) return status;

  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) NV_RETURN_SYSTEM(StatusCode::InvalidFile, errno);
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) NV_RETURN_SYSTEM(StatusCode::InvalidFile, errno);
  FlagsRestorer restore(fd, flags);

  unsigned char buffer[kHashChunk];
  uint64_t total = 0;
  for (;;) {
    const int64_t count = file.Read(buffer, sizeof buffer, false);
    if (count < 0) NV_RETURN_TRACED(StatusCode::InvalidFile);
    if (count == 0) break;
    for (const auto& hash : hashes) {
      if (!hash) continue;
      status = hash->Update(buffer, static_cast<size_t>(count));
      if (status != StatusCode::Success) return status;
    }
    total += static_cast<uint64_t>(count);
    if (total > size) NV_RETURN_TRACED(StatusCode::InvalidFile);
  }
  if (total != size) NV_RETURN_TRACED(StatusCode::InvalidFile);
  for (const auto& hash : hashes) {
    if (!hash) continue;
    std::string digest;
    status = hash->Final(digest);
    if (status != StatusCode::Success) return status;
  }
  return StatusCode::Success;
}

StatusCode Hash::Fnv1a32(const void* data, size_t length, uint32_t& value) {
  if (!data) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint32_t running = value;
  for (size_t i = 0; i < length; ++i) {
    running ^= bytes[i];
    running *= kFnvPrime;
  }
  value = running;
  return StatusCode::Success;
}

namespace PlatformHash {

std::shared_ptr<Hash> CreateSha256() { return Hash::Create(Hash::Sha256); }

}  // namespace PlatformHash
