#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RwLock.h"
#include "StatusCode.h"

struct VaultRecord {
  std::string value;
  std::string time;
};

// The encrypted key/value store of the state directory's "vault/": one file per key, named by
// SHA-256 of the seed and the key name, holding salt, GCM nonce, ciphertext and tag of the
// record {"t":time,"v":Base64 value} under PBKDF2(seed, salt). Shared by the service and the
// command-line tool: every access takes an advisory lock on ".lock".
class VaultLib {
 public:
  static constexpr size_t kSeedSize = 32;
  static constexpr size_t kSaltSize = 8;
  static constexpr uint32_t kIterations = 12022;

  // The process-wide instance of the state directory's vault, initialised on first use.
  static StatusCode Open(std::shared_ptr<VaultLib>& vault);
  // The process keeps one instance; another directory replaces it (a moved install root).
  static StatusCode OpenAt(const std::string& directory, std::shared_ptr<VaultLib>& vault);
  // How long a first open waits for another process's lock before RequestedResourceIsAlreadyLocked.
  static void SetLockWait(std::chrono::milliseconds wait);

  StatusCode HasKey(const std::string& key, bool& exists);
  StatusCode ReadKey(const std::string& key, VaultRecord& record);
  StatusCode WriteKey(const std::string& key, const std::string& value, std::string& time);
  StatusCode KeyFilePath(const std::string& key, std::string& path) const;

  const std::string& Directory() const { return directory_; }

  explicit VaultLib(std::string directory);
  ~VaultLib();
  VaultLib(const VaultLib&) = delete;
  VaultLib& operator=(const VaultLib&) = delete;

 private:
  StatusCode Initialise(std::chrono::milliseconds lockWait);
  StatusCode LoadOrCreateSeed();
  StatusCode FileExists(const std::string& path, bool& exists) const;
  StatusCode DeriveKey(const uint8_t* salt, uint8_t* key) const;
  // The file is the salt followed by the cipher's output; the two are written as they are.
  StatusCode Seal(const std::string& plain, uint8_t* salt, std::vector<uint8_t>& encrypted) const;
  StatusCode PlaceTempFile(const uint8_t* salt, const std::vector<uint8_t>& encrypted,
                           std::string& tempPath) const;
  StatusCode MoveIntoPlace(const std::string& tempPath, const std::string& keyPath);

  RwLock lock_;
  std::string directory_;
  std::string seedPath_;
  std::string lockPath_;
  uint8_t seed_[kSeedSize] = {};
  bool initialised_ = false;
};
