#include "CryptoLib.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>

#include "File.h"
#include "TraceStatus.h"

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

constexpr uint64_t kMaxGcmLength = 0xFFFFFFEEull;
constexpr uint64_t kMaxRandomCount = 0xFFFFFFFEull;
constexpr size_t kXorChunk = 1024;
constexpr size_t kXorInPlaceChunk = 4096;

constexpr size_t kXorStretch = 4096;
// One SSE2 or NEON register; a wider lane is split through the stack without AVX.
using XorLane = uint64_t __attribute__((vector_size(16)));
constexpr size_t kXorLane = sizeof(XorLane);
constexpr size_t kXorPatternFrom = 256;

// Key position i of the repeating-key transform continues from `offset` bytes into the data.
// Longer inputs go lane by lane against a stretch of whole keys (and whole lanes) laid out from
// the current key position, which is where each stretch of the data begins again.
void XorWithOffset(const std::string& key, uint8_t* data, size_t length, uint64_t offset) {
  const size_t keyLength = key.size();
  size_t k = static_cast<size_t>(offset % keyLength);
  const size_t unit = std::lcm(keyLength, kXorLane);
  const size_t stretch = unit <= kXorStretch ? kXorStretch - kXorStretch % unit : 0;
  if (stretch != 0 && length >= kXorPatternFrom) {
    alignas(kXorLane) uint8_t pattern[kXorStretch];
    memcpy(pattern, key.data() + k, keyLength - k);
    memcpy(pattern + keyLength - k, key.data(), k);
    for (size_t filled = keyLength; filled < stretch; filled *= 2)
      memcpy(pattern + filled, pattern, std::min(filled, stretch - filled));
    size_t done = 0;
    while (length - done >= kXorLane) {
      const size_t span = std::min(stretch, (length - done) & ~(kXorLane - 1));
      uint8_t* block = data + done;
      for (size_t at = 0; at < span; at += kXorLane) {
        XorLane lane, mask;
        memcpy(&lane, block + at, kXorLane);
        memcpy(&mask, pattern + at, kXorLane);
        lane ^= mask;
        memcpy(block + at, &lane, kXorLane);
      }
      done += span;
    }
    const uint8_t* rest = pattern + done % stretch;
    for (size_t i = 0; done + i < length; ++i) data[done + i] ^= rest[i];
    return;
  }
  for (size_t i = 0; i < length; ++i) {
    data[i] ^= static_cast<uint8_t>(key[k]);
    if (++k == keyLength) k = 0;
  }
}

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

CryptoLib& CryptoLib::Instance() {
  static CryptoLib instance;
  return instance;
}

StatusCode CryptoLib::GetRandomBytes(void* data, uint64_t count) {
  return Instance().FillRandom(data, count);
}

std::string CryptoLib::GetErrorText() { return Instance().LastErrorText(); }

bool CryptoLib::IsAvailable() const { return true; }

namespace {

// AES-256 with PKCS#7 padding applied here, for the block modes (CBC, ECB): the padding is
// always added, a whole block of 16 when the text is aligned.
StatusCode PaddedAesEncrypt(const EVP_CIPHER* mode, const uint8_t* key, const uint8_t* iv,
                            const Buffer& plain, Buffer& cipher) {
  if (plain.GetSize() >= (1ull << 32)) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  try {
    Buffer padded;
    padded.sensitive = true;
    padded.Assign(plain.GetData(), plain.GetSize());
    const uint8_t pad = static_cast<uint8_t>(16 - plain.GetSize() % 16);
    for (uint8_t i = 0; i < pad; ++i) padded.Append(&pad, 1);

    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) NV_RETURN_TRACED(StatusCode::OutOfMemory);
    uint8_t ivCopy[CryptoLib::kCbcIvSize] = {};
    if (iv != nullptr) memcpy(ivCopy, iv, sizeof ivCopy);
    if (EVP_EncryptInit_ex(ctx.get(), mode, nullptr, key, iv != nullptr ? ivCopy : nullptr) != 1) {
      NV_LOG(LogError, "Failed to initialize cipher context");
      NV_RETURN_TRACED(StatusCode::EncryptFailed);
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

    const int paddedLength = static_cast<int>(padded.GetSize());
    Buffer out;
    out.Resize(padded.GetSize());
    int produced = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.GetData(), &produced, padded.GetData(), paddedLength) !=
        1) {
      NV_LOG(LogError, "Failed to encrypt plain text");
      NV_RETURN_TRACED(StatusCode::EncryptFailed);
    }
    if (produced != paddedLength) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.GetData() + produced, &tail) != 1) {
      NV_LOG(LogError, "Failed to finalize encryption");
      NV_RETURN_TRACED(StatusCode::EncryptFailed);
    }
    cipher = std::move(out);
    return StatusCode::Success;
  } catch (const std::bad_alloc&) {
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  } catch (...) {
    NV_RETURN_TRACED(StatusCode::UnknownExceptionOccurred);
  }
}

// The reverse, checking and removing the padding.
StatusCode PaddedAesDecrypt(const EVP_CIPHER* mode, const uint8_t* key, const uint8_t* iv,
                            const Buffer& cipher, Buffer& plain) {
  const size_t length = cipher.GetSize();
  if (length >= (1ull << 32)) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  if (length == 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (length % 16 != 0) NV_RETURN_TRACED(StatusCode::InvalidInput);
  try {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) NV_RETURN_TRACED(StatusCode::OutOfMemory);
    uint8_t ivCopy[CryptoLib::kCbcIvSize] = {};
    if (iv != nullptr) memcpy(ivCopy, iv, sizeof ivCopy);
    if (EVP_DecryptInit_ex(ctx.get(), mode, nullptr, key, iv != nullptr ? ivCopy : nullptr) != 1) {
      NV_LOG(LogError, "Failed to initialize cipher context");
      NV_RETURN_TRACED(StatusCode::EncryptFailed);
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

    Buffer block;
    block.sensitive = true;
    block.Resize(length);
    int produced = 0;
    if (EVP_DecryptUpdate(ctx.get(), block.GetData(), &produced, cipher.GetData(),
                          static_cast<int>(length)) != 1) {
      NV_LOG(LogError, "Failed to decrypt cipher text");
      NV_RETURN_TRACED(StatusCode::EncryptFailed);
    }
    if (static_cast<size_t>(produced) != length) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);

    // Padding is n bytes of value n, 1 to 16; anything else means a wrong key or damaged data.
    const uint8_t* bytes = block.GetData();
    // Every byte of the last block is looked at, so the time taken does not tell where the
    // padding went wrong.
    const uint8_t pad = bytes[length - 1];
    uint8_t bad = static_cast<uint8_t>(pad == 0) | static_cast<uint8_t>(pad > 16);
    for (size_t i = 0; i < 16; ++i) {
      const uint8_t inPadding = static_cast<uint8_t>(i < pad);
      bad |= static_cast<uint8_t>(inPadding & static_cast<uint8_t>(bytes[length - 1 - i] != pad));
    }
    if (bad) NV_RETURN_TRACED(StatusCode::DecryptionFailed);
    Buffer out;
    out.sensitive = plain.sensitive;
    out.Assign(bytes, length - pad);
    plain = std::move(out);
    return StatusCode::Success;
  } catch (const std::bad_alloc&) {
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  } catch (...) {
    NV_RETURN_TRACED(StatusCode::UnknownExceptionOccurred);
  }
}

}  // namespace

StatusCode CryptoLib::EncryptAes256Cbc(const uint8_t* key, const uint8_t* iv, const Buffer& plain,
                                       Buffer& cipher) {
  if (key == nullptr || iv == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  return PaddedAesEncrypt(EVP_aes_256_cbc(), key, iv, plain, cipher);
}

StatusCode CryptoLib::DecryptAes256Cbc(const uint8_t* key, const uint8_t* iv,
                                       const Buffer& cipher, Buffer& plain) {
  if (key == nullptr || iv == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  return PaddedAesDecrypt(EVP_aes_256_cbc(), key, iv, cipher, plain);
}

StatusCode CryptoLib::EncryptEcb(const uint8_t* key, const uint8_t* /*vector*/,
                                 const Buffer& plain, Buffer& cipher) {
  if (key == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  return PaddedAesEncrypt(EVP_aes_256_ecb(), key, nullptr, plain, cipher);
}

StatusCode CryptoLib::DecryptEcb(const uint8_t* key, const uint8_t* /*vector*/,
                                 const Buffer& cipher, Buffer& plain) {
  if (key == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  return PaddedAesDecrypt(EVP_aes_256_ecb(), key, nullptr, cipher, plain);
}

StatusCode CryptoLib::DecryptFileAes256Cbc(const uint8_t* key, const uint8_t* iv,
                                           const std::string& path, Buffer& plain) {
  if (!PathExists(path)) NV_RETURN_TRACED(StatusCode::NotFound);
  File file;
  StatusCode status = file.OpenRead(path, O_RDONLY);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Buffer cipher;
  status = PlatformFile::ReadAll(file, cipher, false, kMaxCipherFile);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = DecryptAes256Cbc(key, iv, cipher, plain);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

// Encrypts before anything touches the disk and creates the file only with its whole content,
// so a failure never leaves an empty or partial file behind.
StatusCode CryptoLib::EncryptAes256CbcToFile(const uint8_t* key, const uint8_t* iv,
                                             const std::string& path, const Buffer& plain) {
  if (PathExists(path)) NV_RETURN_TRACED(StatusCode::AlreadyExists);
  Buffer cipher;
  StatusCode status = EncryptAes256Cbc(key, iv, plain, cipher);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = File::WriteFile(path, cipher.GetData(), cipher.GetSize());
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode CryptoLib::EncryptAes256Gcm(const uint8_t* key, uint64_t length, const uint8_t* plain,
                                       Bytes& sealed) {
  if (key == nullptr || plain == nullptr || length == 0)
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (length > kMaxGcmLength) NV_RETURN_TRACED(StatusCode::Overflow);
  if (length >= (1ull << 31)) NV_RETURN_TRACED(StatusCode::EncryptFailed);

  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) NV_RETURN_TRACED(StatusCode::OutOfMemory);
  uint8_t iv[kGcmIvSize];
  StatusCode status = FillRandom(iv, sizeof iv);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, iv) != 1) {
    NV_LOG(LogError, "aes256gcm encryption, EVP_EncryptInit_ex failed: %s", LastErrorText().c_str());
    NV_RETURN_TRACED(StatusCode::EncryptFailed);
  }
  Bytes out;
  try {
    out.resize(kGcmIvSize + length + kGcmTagSize);
  } catch (const std::exception& e) {
    NV_LOG(LogError, "Failed to allocate memory for ciphertext: %s", e.what());
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  }
  memcpy(out.data(), iv, kGcmIvSize);
  uint8_t* body = out.data() + kGcmIvSize;
  int produced = 0;
  if (EVP_EncryptUpdate(ctx.get(), body, &produced, plain, static_cast<int>(length)) != 1) {
    NV_LOG(LogError, "aes256gcm encryption, EVP_EncryptUpdate failed: %s",
           LastErrorText().c_str());
    NV_RETURN_TRACED(StatusCode::EncryptFailed);
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), body + produced, &tail) != 1) {
    NV_LOG(LogError, "aes256gcm encryption, EVP_EncryptFinal_ex failed: %s",
           LastErrorText().c_str());
    NV_RETURN_TRACED(StatusCode::EncryptFailed);
  }
  const size_t cipherLength = static_cast<size_t>(produced) + static_cast<size_t>(tail);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, body + cipherLength) !=
      1) {
    NV_LOG(LogError, "aes256gcm encryption, EVP_CIPHER_CTX_ctrl failed: %s",
           LastErrorText().c_str());
    NV_RETURN_TRACED(StatusCode::EncryptFailed);
  }
  out.resize(kGcmIvSize + cipherLength + kGcmTagSize);
  sealed = std::move(out);
  return StatusCode::Success;
}

// The plaintext reaches the caller only once the tag has matched: a forged or damaged input
// never hands out unauthenticated bytes.
StatusCode CryptoLib::DecryptAes256Gcm(const uint8_t* key, uint64_t length, const uint8_t* sealed,
                                       Bytes& plain) {
  if (key == nullptr || sealed == nullptr || length == 0)
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (length > kMaxGcmLength) NV_RETURN_TRACED(StatusCode::Overflow);
  if (length <= kGcmIvSize + kGcmTagSize) NV_RETURN_TRACED(StatusCode::DecryptionFailed);
  const size_t cipherLength = length - kGcmIvSize - kGcmTagSize;
  if (cipherLength >= (1ull << 31)) NV_RETURN_TRACED(StatusCode::DecryptionFailed);

  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) NV_RETURN_TRACED(StatusCode::OutOfMemory);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, sealed) != 1) {
    NV_LOG(LogError, "aes256gcm decryption, EVP_DecryptInit_ex failed: %s",
           LastErrorText().c_str());
    NV_RETURN_TRACED(StatusCode::DecryptionFailed);
  }
  Bytes out;
  try {
    out.resize(cipherLength);
  } catch (const std::exception& e) {
    NV_LOG(LogError, "Failed to allocate memory for plaintext: %s", e.what());
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  }
  auto wipe = [&out] {
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
  };
  int produced = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &produced, sealed + kGcmIvSize,
                        static_cast<int>(cipherLength)) != 1) {
    wipe();
    NV_LOG(LogError, "aes256gcm decryption, EVP_DecryptUpdate failed: %s",
           LastErrorText().c_str());
    NV_RETURN_TRACED(StatusCode::DecryptionFailed);
  }
  uint8_t tag[kGcmTagSize];
  memcpy(tag, sealed + length - kGcmTagSize, sizeof tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1) {
    wipe();
    NV_LOG(LogError, "aes256gcm decryption, EVP_CIPHER_CTX_ctrl failed: %s",
           LastErrorText().c_str());
    NV_RETURN_TRACED(StatusCode::DecryptionFailed);
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + produced, &tail) != 1) {
    wipe();
    NV_LOG(LogError, "aes256gcm decryption, EVP_DecryptFinal_ex failed: %s",
           LastErrorText().c_str());
    NV_RETURN_TRACED(StatusCode::DecryptionFailed);
  }
  out.resize(static_cast<size_t>(produced) + static_cast<size_t>(tail));
  if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
  plain = std::move(out);
  return StatusCode::Success;
}

StatusCode CryptoLib::Rc4Transform(const uint8_t* key, size_t keyLength, const uint8_t* input,
                                   uint8_t* output, size_t length) {
  if (key == nullptr || keyLength == 0 || keyLength > 256) return StatusCode::InvalidParameter;
  if (length == 0) return StatusCode::Success;
  if (input == nullptr || output == nullptr) return StatusCode::InvalidParameter;
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + s[i] + key[static_cast<size_t>(i) % keyLength]);
    std::swap(s[i], s[j]);
  }
  uint8_t a = 0, b = 0;
  for (size_t n = 0; n < length; ++n) {
    a = static_cast<uint8_t>(a + 1);
    b = static_cast<uint8_t>(b + s[a]);
    std::swap(s[a], s[b]);
    output[n] = input[n] ^ s[static_cast<uint8_t>(s[a] + s[b])];
  }
  OPENSSL_cleanse(s, sizeof s);
  return StatusCode::Success;
}

StatusCode CryptoLib::Rc4TransformTraced(const uint8_t* key, size_t keyLength,
                                         const uint8_t* input, uint8_t* output, size_t length) {
  const StatusCode status = Rc4Transform(key, keyLength, input, output, length);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode CryptoLib::FillRandom(void* data, uint64_t count) {
  if (data == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (count > kMaxRandomCount) NV_RETURN_TRACED(StatusCode::TooBig);
  if (count == 0) return StatusCode::Success;
  if (count >= (1ull << 31) ||
      RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(count)) != 1)
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  return StatusCode::Success;
}

StatusCode CryptoLib::RandomBuffer(uint32_t count, Buffer& out) {
  if (count == 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  try {
    out.Resize(count);
  } catch (const std::bad_alloc&) {
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  } catch (...) {
    NV_RETURN_TRACED(StatusCode::UnknownExceptionOccurred);
  }
  const StatusCode status = FillRandom(out.GetData(), count);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode CryptoLib::RandomVector(uint64_t count, Bytes& out) {
  if (count == 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  try {
    out.assign(count, 0);
  } catch (const std::bad_alloc&) {
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  } catch (...) {
    NV_RETURN_TRACED(StatusCode::UnknownExceptionOccurred);
  }
  const StatusCode status = FillRandom(out.data(), count);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode CryptoLib::GenerateAesKeyAndIv(Buffer& key, Buffer& iv) {
  Buffer newKey, newIv;
  newKey.sensitive = true;
  newIv.sensitive = true;
  StatusCode status = RandomBuffer(kAesKeySize, newKey);
  if (status == StatusCode::Success) status = RandomBuffer(kCbcIvSize, newIv);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  // The copies carry the flag of their targets; the temporaries wipe themselves.
  const bool keySensitive = key.sensitive, ivSensitive = iv.sensitive;
  key = newKey;
  iv = newIv;
  key.sensitive = keySensitive;
  iv.sensitive = ivSensitive;
  return StatusCode::Success;
}

StatusCode CryptoLib::XorBytes(const std::string& key, uint8_t* data, size_t length) {
  return XorBytesAt(key, 0, data, length);
}

StatusCode CryptoLib::XorBytesAt(const std::string& key, uint64_t offset, uint8_t* data,
                                 size_t length) {
  if (key.empty() || data == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  XorWithOffset(key, data, length, offset);
  return StatusCode::Success;
}

StatusCode CryptoLib::XorBuffer(const std::string& key, Buffer& buffer) {
  if (key.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (buffer.GetSize() == 0) return StatusCode::Success;
  return XorBytes(key, buffer.GetData(), buffer.GetSize());
}

StatusCode CryptoLib::XorCopy(const std::string& key, const Buffer& source, Buffer& destination) {
  if (key.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  try {
    if (&source != &destination) destination = source;
  } catch (const std::bad_alloc&) {
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  }
  return XorBuffer(key, destination);
}

StatusCode CryptoLib::XorFileToFile(const std::string& key, File& input, File& output) {
  if (key.empty() || key.size() > kXorChunk || !input.IsOpen() || !output.IsOpen())
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  uint64_t inputSize = 0, outputSize = 0;
  StatusCode status = input.GetSize(inputSize);
  if (status == StatusCode::Success) status = output.GetSize(outputSize);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (inputSize < outputSize) NV_RETURN_TRACED(StatusCode::TooBig);
  status = input.Seek(0, SEEK_SET);
  if (status == StatusCode::Success) status = output.Seek(0, SEEK_SET);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);

  // A chunk is a whole number of keys, so every chunk starts again at the key's first byte.
  const size_t chunk = kXorChunk - kXorChunk % key.size();
  uint8_t bytes[kXorChunk];
  uint64_t done = 0;
  while (done < inputSize) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, inputSize - done));
    if (input.Read(bytes, n, true) != static_cast<int64_t>(n)) NV_RETURN_TRACED(StatusCode::IoError);
    XorWithOffset(key, bytes, n, 0);
    if (output.WriteAll(bytes, n) != static_cast<int64_t>(n)) NV_RETURN_TRACED(StatusCode::IoError);
    done += n;
  }
  return StatusCode::Success;
}

StatusCode CryptoLib::XorPathToPath(const std::string& key, const std::string& inputPath,
                                    const std::string& outputPath) {
  if (!PathExists(inputPath) || outputPath.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (PathExists(outputPath)) NV_RETURN_TRACED(StatusCode::AlreadyExists);
  File input, output;
  StatusCode status = input.OpenRead(inputPath, O_RDONLY);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = output.OpenWrite(outputPath, O_WRONLY | O_EXCL, false, 0666);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = XorFileToFile(key, input, output);
  if (status != StatusCode::Success) {
    output.Close();
    unlink(outputPath.c_str());
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

// The transformed bytes go to a sibling temporary file that replaces the original only when
// it is complete: a failure halfway leaves the original as it was, never half transformed.
StatusCode CryptoLib::XorFileInPlace(const std::string& key, const std::string& path) {
  if (key.empty() || !PathExists(path)) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  File input;
  StatusCode status = input.OpenRead(path, O_RDONLY);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  struct stat st;
  if (fstat(input.Descriptor(), &st) != 0)
    NV_RETURN_SYSTEM(StatusCode::FileMetadataFailed, errno);
  if (!S_ISREG(st.st_mode)) NV_RETURN_TRACED(StatusCode::InvalidFile);

  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::CreateFileFailed, errno);
  File output;
  output.Attach(fd);
  auto abandon = [&](StatusCode failure) {
    output.Close();
    unlink(temporary.c_str());
    return failure;
  };
  if (fchmod(fd, st.st_mode & 07777) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::SetPermissionsFailed);
    return abandon(StatusCode::SetPermissionsFailed);
  }

  uint8_t bytes[kXorInPlaceChunk];
  uint64_t done = 0;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  while (done < size) {
    const int64_t n = input.Read(bytes, std::min<uint64_t>(sizeof bytes, size - done), false);
    if (n <= 0) {
      NV_TRACE_CLEANUP(StatusCode::IoError);
      return abandon(StatusCode::IoError);
    }
    XorWithOffset(key, bytes, static_cast<size_t>(n), done);
    if (output.WriteAll(bytes, static_cast<uint64_t>(n)) != n) {
      NV_TRACE_CLEANUP(StatusCode::InvalidState);
      return abandon(StatusCode::InvalidState);
    }
    done += static_cast<uint64_t>(n);
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  if (fsync(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::RenameFailed);
    return abandon(StatusCode::RenameFailed);
  }
  return StatusCode::Success;
}

std::string CryptoLib::LastErrorText() {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  unsigned long code;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    if (!text.empty()) text += ", ";
    if (data != nullptr && (flags & ERR_TXT_STRING) && *data != '\0') {
      text += data;
    } else {
      char number[64];
      snprintf(number, sizeof number, "openssl error code %lu", code);
      text += number;
    }
  }
  return text;
}

StatusCode CryptoLib::DeriveKeyPbkdf2(const uint8_t* password, size_t passwordLength,
                                      const uint8_t* salt, size_t saltLength, int32_t hashCode,
                                      uint32_t iterations, uint8_t* output, size_t outputLength) {
  if (password == nullptr || salt == nullptr || output == nullptr || passwordLength == 0)
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const EVP_MD* digest = nullptr;
  switch (hashCode) {
    case Md5:
      digest = EVP_md5();
      break;
    case Sha1:
      digest = EVP_sha1();
      break;
    case Sha256:
      digest = EVP_sha256();
      break;
    case Sha512:
      digest = EVP_sha512();
      break;
    default:
      NV_LOG(LogError, "Unknown Hash Algorithm");
      NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), static_cast<int>(passwordLength),
                        salt, static_cast<int>(saltLength), static_cast<int>(iterations), digest,
                        static_cast<int>(outputLength), output) != 1) {
    NV_LOG(LogError, "OpenSSL call to PKCS5_PBKDF2_HMAC failed");
    NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  }
  return StatusCode::Success;
}
