#pragma once

#include <cstddef>
#include <cstdint>

#include "CryptoBuffer.h"
#include "KeyInfo.h"
#include "StatusCode.h"

struct evp_cipher_ctx_st;

// One direction of an AES-256-CBC stream over input of any length. The incomplete block lives
// here and not in OpenSSL, so a stream can be cloned at any moment and finished on the side.
class CryptoStream {
 public:
  static constexpr size_t kBlock = 16;

  CryptoStream() = default;
  ~CryptoStream();
  CryptoStream(const CryptoStream&) = delete;
  CryptoStream& operator=(const CryptoStream&) = delete;

  StatusCode Init(const KeyInfo& key);
  StatusCode InitDecrypt(const KeyInfo& key);
  StatusCode Encrypt(const void* data, uint64_t length, CryptoBuffer& out);
  // Pads in the PKCS#7 manner and frees the context, whatever the outcome.
  StatusCode Finalize(CryptoBuffer& out);
  // Always holds back the last block of what it was given, for FinalizeDecrypt.
  StatusCode Decrypt(const void* data, uint64_t length, CryptoBuffer& out);
  // A last block whose padding does not check out is kept whole and padded is set to false;
  // the caller decides what that means.
  StatusCode FinalizeDecrypt(CryptoBuffer& out, bool* padded = nullptr);
  StatusCode Clone(const CryptoStream& source);

  bool Ready() const { return ctx_ != nullptr; }
  uint64_t Pending() const { return pending_; }

 private:
  StatusCode Start(const KeyInfo& key, bool encrypt);
  StatusCode UpdateBlocks(const uint8_t* data, uint64_t length, CryptoBuffer& out, bool encrypt);
  void Release();

  evp_cipher_ctx_st* ctx_ = nullptr;
  uint64_t pending_ = 0;
  uint8_t block_[kBlock] = {};
};
