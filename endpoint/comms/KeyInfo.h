#pragma once

#include <cstdint>
#include <string>

// The document log key record: the AES-256 key and IV of every store, and the host identifier
// text they were derived from. Derived at every start, never written to disk.
struct KeyInfo {
  uint8_t key[32] = {};
  uint8_t iv[16] = {};
  std::string hostId;

  ~KeyInfo();
  KeyInfo() = default;
  KeyInfo(const KeyInfo&) = default;
  KeyInfo& operator=(const KeyInfo&) = default;
};
