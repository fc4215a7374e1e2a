#include "CryptoStream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "TraceStatus.h"

namespace {

bool AllZero(const uint8_t* bytes, size_t length) {
  return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

}  // namespace

CryptoStream::~CryptoStream() {
  Release();
  OPENSSL_cleanse(block_, sizeof block_);
}

void CryptoStream::Release() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  pending_ = 0;
}

StatusCode CryptoStream::Start(const KeyInfo& key, bool encrypt) {
  Release();
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) NV_RETURN_TRACED(StatusCode::OutOfMemory);
  if (encrypt && (AllZero(key.key, sizeof key.key) || AllZero(key.iv, sizeof key.iv))) {
    Release();
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  const int rc = encrypt ? EVP_EncryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.key, key.iv)
                         : EVP_DecryptInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key.key, key.iv);
  if (rc != 1) {
    NV_LOG(LogError, "Failed to initialize cipher context");
    Release();
    NV_RETURN_TRACED(StatusCode::EncryptFailed);
  }
  EVP_CIPHER_CTX_set_padding(ctx_, 0);
  return StatusCode::Success;
}

StatusCode CryptoStream::Init(const KeyInfo& key) { return Start(key, true); }

StatusCode CryptoStream::InitDecrypt(const KeyInfo& key) { return Start(key, false); }

// Whole blocks only; room must have been reserved by the caller.
StatusCode CryptoStream::UpdateBlocks(const uint8_t* data, uint64_t length, CryptoBuffer& out,
                                      bool encrypt) {
  if (length > static_cast<uint64_t>(INT_MAX) - (encrypt ? 0 : 1))
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  StatusCode status = out.Reserve(length);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  int produced = 0;
  const int rc = encrypt ? EVP_EncryptUpdate(ctx_, out.WritePosition(), &produced, data,
                                             static_cast<int>(length))
                         : EVP_DecryptUpdate(ctx_, out.WritePosition(), &produced, data,
                                             static_cast<int>(length));
  if (rc != 1) {
    if (encrypt)
      NV_LOG(LogError, "Failed to encrypt cipher text");
    else
      NV_LOG(LogError, "Failed to decrypt cipher text");
    NV_RETURN_TRACED(StatusCode::EncryptFailed);
  }
  if (static_cast<uint64_t>(produced) != length) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  if ((status = out.Advance(length)) != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode CryptoStream::Encrypt(const void* data, uint64_t length, CryptoBuffer& out) {
  if (!ctx_ || !data) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (length == 0) return StatusCode::Success;
  if (length > UINT64_MAX - kBlock) NV_RETURN_TRACED(StatusCode::InvalidState);
  StatusCode status = out.Reserve(length + kBlock);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  auto* input = static_cast<const uint8_t*>(data);
  if (pending_ > 0) {
    if (pending_ >= kBlock) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    const uint64_t take = std::min<uint64_t>(kBlock - pending_, length);
    memcpy(block_ + pending_, input, take);
    pending_ += take;
    input += take;
    length -= take;
    if (pending_ == kBlock) {
      if ((status = UpdateBlocks(block_, kBlock, out, true)) != StatusCode::Success)
        NV_RETURN_TRACED(status);
      pending_ = 0;
    }
    if (length == 0) return StatusCode::Success;
  }
  const uint64_t whole = length - length % kBlock;
  if (whole > 0 && (status = UpdateBlocks(input, whole, out, true)) != StatusCode::Success)
    NV_RETURN_TRACED(status);
  pending_ = length - whole;
  memcpy(block_, input + whole, pending_);
  return StatusCode::Success;
}

StatusCode CryptoStream::Finalize(CryptoBuffer& out) {
  if (!ctx_) NV_RETURN_TRACED(StatusCode::InvalidState);
  StatusCode status = out.Reserve(kBlock);
  if (status == StatusCode::Success && pending_ >= kBlock) status = StatusCode::UnexpectedFailure;
  if (status == StatusCode::Success) {
    const uint8_t padding = static_cast<uint8_t>(kBlock - pending_);
    memset(block_ + pending_, padding, padding);
    status = UpdateBlocks(block_, kBlock, out, true);
  }
  if (status == StatusCode::Success) {
    int produced = 0;
    if (EVP_EncryptFinal_ex(ctx_, out.WritePosition(), &produced) != 1 || produced != 0) {
      NV_LOG(LogError, "Failed to finalize encryption");
      status = StatusCode::EncryptFailed;
    }
  }
  Release();
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode CryptoStream::Decrypt(const void* data, uint64_t length, CryptoBuffer& out) {
  if (!ctx_) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (!data) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (length == 0) return StatusCode::Success;
  auto* input = static_cast<const uint8_t*>(data);
  StatusCode status;
  if (pending_ > 0) {
    if (pending_ > kBlock) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    const uint64_t take = std::min<uint64_t>(kBlock - pending_, length);
    memcpy(block_ + pending_, input, take);
    pending_ += take;
    input += take;
    length -= take;
    // A block completed by the last bytes of the input may be the final, padded one: it stays
    // held back until more input proves otherwise.
    if (length == 0) return StatusCode::Success;
    if (pending_ == kBlock) {
      if ((status = UpdateBlocks(block_, kBlock, out, false)) != StatusCode::Success)
        NV_RETURN_TRACED(status);
      pending_ = 0;
    }
  }
  uint64_t held = length % kBlock;
  if (held == 0) held = kBlock;
  if (held >= length) {
    memcpy(block_ + pending_, input, length);
    pending_ += length;
    return StatusCode::Success;
  }
  if (pending_ != 0) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  if ((status = UpdateBlocks(input, length - held, out, false)) != StatusCode::Success)
    NV_RETURN_TRACED(status);
  memcpy(block_, input + length - held, held);
  pending_ = held;
  return StatusCode::Success;
}

StatusCode CryptoStream::FinalizeDecrypt(CryptoBuffer& out, bool* padded) {
  if (padded) *padded = false;
  if (!ctx_) NV_RETURN_TRACED(StatusCode::InvalidState);
  StatusCode status = out.Reserve(2 * kBlock);
  if (status == StatusCode::Success && pending_ != kBlock) status = StatusCode::InvalidFile;
  uint64_t start = out.used;
  if (status == StatusCode::Success) status = UpdateBlocks(block_, kBlock, out, false);
  if (status == StatusCode::Success) {
    int produced = 0;
    if (EVP_DecryptFinal_ex(ctx_, out.WritePosition(), &produced) != 1 || produced != 0) {
      NV_LOG(LogError, "Failed to finalize encryption");
      status = StatusCode::EncryptFailed;
    }
  }
  if (status == StatusCode::Success) {
    const uint8_t* last = out.data.data() + start;
    const uint8_t p = last[kBlock - 1];
    bool valid = p >= 1 && p <= kBlock;
    for (uint8_t i = 0; valid && i < p; ++i) valid = last[kBlock - 1 - i] == p;
    if (valid) out.used -= p;
    if (padded) *padded = valid;
  }
  Release();
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode CryptoStream::Clone(const CryptoStream& source) {
  if (!source.ctx_) NV_RETURN_TRACED(StatusCode::InvalidState);
  Release();
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (EVP_CIPHER_CTX_copy(ctx_, source.ctx_) != 1) {
    Release();
    NV_RETURN_TRACED(StatusCode::InvalidState);
  }
  pending_ = source.pending_;
  memcpy(block_, source.block_, kBlock);
  return StatusCode::Success;
}
