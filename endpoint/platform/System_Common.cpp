#include <mutex>
#include <string>

#include "Buffer.h"
#include "Hash.h"
#include "Log.h"
#include "System.h"
#include "UnicodeString.h"

namespace System {

namespace {

// The default host-key input. What was stored under a key can be read back only with the same
// input, so a changed default strands every store written before.
constexpr uint8_t kDefaultHostKeyInput[64] = {
    0x6e, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x2d, 0x65, 0x6e, 0x64, 0x70, 0x6f, 0x69, 0x6e, 0x74,
    0x9a, 0x3f, 0x51, 0xc7, 0x08, 0xe2, 0x6d, 0xb4, 0x17, 0x5c, 0xf0, 0x83, 0x2a, 0xd9, 0x46, 0x7e,
    0xbb, 0x01, 0x95, 0x68, 0xce, 0x3d, 0x72, 0xa4, 0x1f, 0xe8, 0x5b, 0x90, 0x2c, 0x63, 0xd7, 0x0e,
    0x84, 0x39, 0xf5, 0xa6, 0x11, 0xcb, 0x7a, 0x58, 0xe3, 0x0d, 0x9f, 0x46, 0xb2, 0x27, 0x6c, 0xd1,
};

struct HostKeySetting {
  std::mutex mutex;
  Buffer input;
};

HostKeySetting& Setting() {
  static HostKeySetting* setting = [] {
    auto* made = new HostKeySetting();
    made->input.Assign(kDefaultHostKeyInput, sizeof(kDefaultHostKeyInput));
    return made;
  }();
  return *setting;
}

StatusCode Digest(const void* first, size_t firstLength, const void* second, size_t secondLength,
                  const void* third, size_t thirdLength, std::string& digest) {
  std::shared_ptr<Hash> hash = PlatformHash::CreateSha256();
  if (!hash) return StatusCode::UnexpectedFailure;
  StatusCode status = hash->Update(first, firstLength);
  if (status == StatusCode::Success) status = hash->Update(second, secondLength);
  if (status == StatusCode::Success && thirdLength > 0) status = hash->Update(third, thirdLength);
  if (status == StatusCode::Success) status = hash->Final(digest);
  if (status == StatusCode::Success && digest.size() != 32) status = StatusCode::UnexpectedFailure;
  return status;
}

}  // namespace

const Buffer& DefaultHostKeyInput() {
  static const Buffer* input = [] {
    auto* made = new Buffer();
    made->Assign(kDefaultHostKeyInput, sizeof(kDefaultHostKeyInput));
    return made;
  }();
  return *input;
}

void SetHostKeyInput(const Buffer& input) {
  HostKeySetting& setting = Setting();
  std::lock_guard<std::mutex> hold(setting.mutex);
  setting.input.Assign(input.GetData(), input.GetSize());
}

Buffer GetHostKeyInput() {
  HostKeySetting& setting = Setting();
  std::lock_guard<std::mutex> hold(setting.mutex);
  return setting.input;
}

StatusCode DeriveHostKey(const Buffer& fixedInput, Buffer& key, Buffer& vector) {
  UnicodeString identifier;
  StatusCode status = GenerateSystemUuid(identifier);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  size_t length = 0;
  const char* text = identifier.GetUtf8(false, &length);
  if (text == nullptr || length == 0) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  std::string keyDigest;
  status = Digest(text, length, fixedInput.GetData(), fixedInput.GetSize(), nullptr, 0, keyDigest);
  std::string vectorDigest;
  if (status == StatusCode::Success) {
    status = Digest(text, length, fixedInput.GetData(), fixedInput.GetSize(), keyDigest.data(),
                    keyDigest.size(), vectorDigest);
  }
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  key.Assign(keyDigest.data(), keyDigest.size());
  vector.Assign(vectorDigest.data(), 16);
  return StatusCode::Success;
}

StatusCode DeriveHostKey(Buffer& key, Buffer& vector) {
  Buffer input = GetHostKeyInput();
  return DeriveHostKey(input, key, vector);
}

}  // namespace System
