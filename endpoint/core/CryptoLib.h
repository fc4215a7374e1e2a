#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Buffer.h"
#include "StatusCode.h"

class File;

// The agent's one crypto service, over OpenSSL. It holds no state: every operation creates and
// frees its own OpenSSL objects, so any thread may call any operation at any time.
class CryptoLib {
 public:
  using Bytes = std::vector<uint8_t>;

  enum HashCode : int32_t { Md5 = 1, Sha1 = 2, Sha256 = 3, Sha512 = 4 };

  static constexpr size_t kAesKeySize = 32;
  static constexpr size_t kCbcIvSize = 16;
  static constexpr size_t kGcmIvSize = 12;
  static constexpr size_t kGcmTagSize = 16;
  static constexpr uint64_t kMaxCipherFile = 1073741824;

  virtual ~CryptoLib() = default;

  // The process-wide object, created on first use.
  static CryptoLib& Instance();
  static StatusCode GetRandomBytes(void* data, uint64_t count);
  static std::string GetErrorText();

  virtual bool IsAvailable() const;

  virtual StatusCode DecryptAes256Cbc(const uint8_t* key, const uint8_t* iv, const Buffer& cipher,
                                      Buffer& plain);
  virtual StatusCode DecryptFileAes256Cbc(const uint8_t* key, const uint8_t* iv,
                                          const std::string& path, Buffer& plain);
  virtual StatusCode EncryptAes256Cbc(const uint8_t* key, const uint8_t* iv, const Buffer& plain,
                                      Buffer& cipher);
  virtual StatusCode EncryptAes256CbcToFile(const uint8_t* key, const uint8_t* iv,
                                            const std::string& path, const Buffer& plain);
  // AES-256-ECB with PKCS#7 padding (a whole block when aligned); the vector has no effect in
  // this mode and may be null.
  virtual StatusCode EncryptEcb(const uint8_t* key, const uint8_t* vector, const Buffer& plain,
                                Buffer& cipher);
  virtual StatusCode DecryptEcb(const uint8_t* key, const uint8_t* vector, const Buffer& cipher,
                                Buffer& plain);
  // Sealed form: 12-byte IV, ciphertext, 16-byte tag.
  virtual StatusCode EncryptAes256Gcm(const uint8_t* key, uint64_t length, const uint8_t* plain,
                                      Bytes& sealed);
  virtual StatusCode DecryptAes256Gcm(const uint8_t* key, uint64_t length, const uint8_t* sealed,
                                      Bytes& plain);
  virtual StatusCode Rc4Transform(const uint8_t* key, size_t keyLength, const uint8_t* input,
                                  uint8_t* output, size_t length);
  virtual StatusCode Rc4TransformTraced(const uint8_t* key, size_t keyLength,
                                        const uint8_t* input, uint8_t* output, size_t length);
  virtual StatusCode FillRandom(void* data, uint64_t count);
  virtual StatusCode RandomBuffer(uint32_t count, Buffer& out);
  virtual StatusCode RandomVector(uint64_t count, Bytes& out);
  virtual StatusCode GenerateAesKeyAndIv(Buffer& key, Buffer& iv);
  virtual StatusCode XorBytes(const std::string& key, uint8_t* data, size_t length);
  // Byte i meets key byte (offset + i) % key length: the bytes found at `offset` of a stream.
  virtual StatusCode XorBytesAt(const std::string& key, uint64_t offset, uint8_t* data,
                                size_t length);
  virtual StatusCode XorBuffer(const std::string& key, Buffer& buffer);
  virtual StatusCode XorCopy(const std::string& key, const Buffer& source, Buffer& destination);
  virtual StatusCode XorFileToFile(const std::string& key, File& input, File& output);
  virtual StatusCode XorPathToPath(const std::string& key, const std::string& inputPath,
                                   const std::string& outputPath);
  virtual StatusCode XorFileInPlace(const std::string& key, const std::string& path);
  virtual StatusCode RsaEncryptOaep(const std::string& publicKeyPem, const Buffer& plain,
                                    Buffer& cipher);
  virtual StatusCode RsaDecryptOaep(const std::string& privateKeyPem, const Buffer& cipher,
                                    Buffer& plain);
  virtual StatusCode VerifyRsaSignaturePem(const std::string& publicKeyPem, const Buffer& data,
                                           const Buffer& signature);
  // A SHA-256 signature under a PEM public key of any type.
  virtual StatusCode VerifySignature(const std::string& publicKeyPem, const Bytes& data,
                                     const Bytes& signature);
  virtual StatusCode VerifySignatureDer(const Bytes& publicKeyDer, const Bytes& data,
                                        const Bytes& signature);
  virtual StatusCode CheckPublicKeyDer(const Bytes& publicKeyDer);
  // The queued OpenSSL errors of this thread, oldest first; the queue is empty afterwards.
  virtual std::string LastErrorText();
  virtual StatusCode DeriveKeyPbkdf2(const uint8_t* password, size_t passwordLength,
                                     const uint8_t* salt, size_t saltLength, int32_t hashCode,
                                     uint32_t iterations, uint8_t* output, size_t outputLength);
};
