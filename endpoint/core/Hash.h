#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "StatusCode.h"

class File;
struct evp_md_ctx_st;

// Lower-case hexadecimal digests; an operation fills only the texts it was asked for.
struct DigestSet {
  std::string md5;
  std::string sha1;
  std::string sha256;
};

// One digest computation: updated any number of times, then finalised once; afterwards it only
// hands out the same digest again. Belongs to one thread.
class Hash {
 public:
  enum Algorithm : int32_t { Md5 = 1, Sha1 = 2, Sha256 = 3, Sha512 = 4 };

  // An unknown code or a failed set-up gives a computation without context, which every
  // operation refuses.
  static std::shared_ptr<Hash> Create(int32_t algorithm);

  ~Hash();
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  StatusCode Update(const void* data, size_t length);
  // The digest bytes, in a string used as a byte string.
  StatusCode Final(std::string& digest);
  StatusCode FinalHex(std::string& hex);

  int32_t GetAlgorithm() const { return algorithm_; }

  static StatusCode ComputeDigests(const void* data, size_t length, DigestSet& digests, bool md5,
                                   bool sha1, bool sha256);
  static StatusCode HashFile(const std::string& path, DigestSet& digests, bool md5, bool sha1,
                             bool sha256);
  static StatusCode HashDescriptor(File& file, DigestSet& digests, bool md5, bool sha1,
                                   bool sha256, bool noSizeLimit);
  // One pass over the file feeds every computation; a file that grows or shrinks meanwhile
  // gives InvalidFile and no digest.
  static StatusCode HashOpenFileData(File& file, const std::vector<std::shared_ptr<Hash>>& hashes,
                                     bool noSizeLimit);

  // The caller seeds the running value with 2166136261.
  static StatusCode Fnv1a32(const void* data, size_t length, uint32_t& value);

 private:
  explicit Hash(int32_t algorithm) : algorithm_(algorithm) {}

  evp_md_ctx_st* context_ = nullptr;
  int32_t algorithm_;
  bool finalised_ = false;
  std::string digest_;
};

namespace PlatformHash {

std::shared_ptr<Hash> CreateSha256();

}  // namespace PlatformHash
