#include "VaultLib.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "CryptoLib.h"
#include "Encoding.h"
#include "FileLock.h"
#include "Hash.h"
#include "InstallPaths.h"
#include "KDSUtilities.h"
#include "Memory.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr mode_t kVaultDirMode = 0700;
constexpr mode_t kVaultFileMode = 0600;
constexpr uint64_t kMaxVaultFile = 64 * 1024 * 1024;
constexpr int kExistsAttempts = 50;
constexpr int kTempAttempts = 100;
constexpr int kRenameAttempts = 50;
constexpr std::chrono::milliseconds kRetryPause(100);

RwLock gVaultGlobalLock;
std::shared_ptr<VaultLib> gVaultInstance;
std::chrono::milliseconds gVaultLockWait(2000);

class VaultFd {
 public:
  explicit VaultFd(int fd = -1) : fd_(fd) {}
  ~VaultFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  VaultFd(const VaultFd&) = delete;
  VaultFd& operator=(const VaultFd&) = delete;
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool VaultWriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t wrote = ::write(fd, data, length);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    length -= static_cast<size_t>(wrote);
  }
  return true;
}

// A rename is only durable once the folder that holds the names is on disk.
void VaultSyncDirectory(const std::string& directory) {
  VaultFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// Writes a new file owner-only, refusing to follow or reuse anything already at the path; the
// second part, when given, follows the first.
StatusCode VaultCreateFile(const std::string& path, const uint8_t* data, size_t length,
                           const uint8_t* more = nullptr, size_t moreLength = 0) {
  VaultFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kVaultFileMode));
  if (fd.get() < 0) NV_RETURN_SYSTEM(StatusCode::FileWriteFailed, errno);
  if (!VaultWriteAll(fd.get(), data, length) || !VaultWriteAll(fd.get(), more, moreLength) ||
      ::fsync(fd.get()) != 0) {
    ::unlink(path.c_str());
    NV_RETURN_TRACED(StatusCode::FileWriteFailed);
  }
  return StatusCode::Success;
}

StatusCode VaultReadWhole(const std::string& path, std::vector<uint8_t>& bytes,
                          bool rootsAlone = false) {
  VaultFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) NV_RETURN_SYSTEM(StatusCode::ReadFileFailed, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) NV_RETURN_SYSTEM(StatusCode::ReadFileFailed, errno);
  if (!S_ISREG(info.st_mode)) NV_RETURN_TRACED(StatusCode::InvalidFile);
  // Whoever else could write it could hand the agent its configuration.
  if (rootsAlone && (info.st_uid != 0 || (info.st_mode & 07777) != kVaultFileMode)) {
    NV_LOG(LogError, "Refusing vault file %s: it must be a file of root's with mode 0600",
           path.c_str());
    NV_RETURN_TRACED(StatusCode::NotPermitted);
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxVaultFile) NV_RETURN_TRACED(StatusCode::TooBig);
  bytes.assign(static_cast<size_t>(info.st_size), 0);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  if (done < bytes.size()) NV_RETURN_TRACED(StatusCode::ReadFileFailed);
  return StatusCode::Success;
}

StatusCode VaultReadUuid(std::string& uuid) {
  VaultFd fd(::open("/proc/sys/kernel/random/uuid", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) NV_RETURN_SYSTEM(StatusCode::ReadFileFailed, errno);
  char text[128];
  const ssize_t got = ::read(fd.get(), text, sizeof text);
  if (got < 0) NV_RETURN_SYSTEM(StatusCode::ReadFileFailed, errno);
  uuid.clear();
  for (ssize_t i = 0; i < got; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isspace(c)) uuid += static_cast<char>(std::tolower(c));
  }
  if (uuid.size() != 36) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  return StatusCode::Success;
}

bool VaultMakeFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    const std::string parent = folder.substr(0, slash);
    if (::mkdir(parent.c_str(), kVaultDirMode) != 0 && errno != EEXIST) return false;
  }
  return ::mkdir(folder.c_str(), kVaultDirMode) == 0 || errno == EEXIST;
}

std::string VaultNowText() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return KDSUtilities::FormatTimestamp(now.tv_sec, static_cast<uint64_t>(now.tv_nsec));
}

// The bounded wait of a first open: the command-line tool may read while the service starts.
StatusCode VaultLockWithin(FileLock& lock, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const StatusCode status = lock.Lock(true, false);
    if (status != StatusCode::RequestedResourceIsAlreadyLocked ||
        std::chrono::steady_clock::now() >= deadline)
      return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

VaultLib::VaultLib(std::string directory) : directory_(std::move(directory)) {
  if (!directory_.empty() && directory_.back() != '/') directory_ += '/';
  seedPath_ = directory_ + ".seed";
  lockPath_ = directory_ + ".lock";
}

VaultLib::~VaultLib() { ::explicit_bzero(seed_, sizeof seed_); }

void VaultLib::SetLockWait(std::chrono::milliseconds wait) {
  WriteLocked global(gVaultGlobalLock);
  gVaultLockWait = wait;
}

StatusCode VaultLib::Open(std::shared_ptr<VaultLib>& vault) {
  return OpenAt(InstallLib::GetStateDirectory() + "vault", vault);
}

StatusCode VaultLib::OpenAt(const std::string& directory, std::shared_ptr<VaultLib>& vault) {
  WriteLocked global(gVaultGlobalLock);
  std::string wanted = directory;
  if (!wanted.empty() && wanted.back() != '/') wanted += '/';
  if (gVaultInstance && gVaultInstance->directory_ == wanted) {
    vault = gVaultInstance;
    return StatusCode::Success;
  }
  auto instance = std::make_shared<VaultLib>(wanted);
  gVaultInstance = instance;
  StatusCode status;
  {
    WriteLocked own(instance->lock_);
    status = instance->Initialise(gVaultLockWait);
  }
  if (status != StatusCode::Success) {
    gVaultInstance.reset();
    NV_RETURN_TRACED(status);
  }
  vault = instance;
  return StatusCode::Success;
}

StatusCode VaultLib::Initialise(std::chrono::milliseconds lockWait) {
  const std::string folder = directory_.substr(0, directory_.size() - 1);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT || !VaultMakeFolders(folder)) {
      NV_LOG(LogError, "Failed to create vault directory: %s", folder.c_str());
      NV_RETURN_TRACED(StatusCode::InitializeFailed);
    }
    if (::lstat(folder.c_str(), &info) != 0) info.st_mode = 0;
  }
  if (!S_ISDIR(info.st_mode)) {
    NV_LOG(LogError, "Failed to validate existing vault directory: %s", folder.c_str());
    NV_RETURN_TRACED(StatusCode::InitializeFailed);
  }

  {
    VaultFd lockFile(::open(lockPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            kVaultFileMode));
    if (lockFile.get() < 0 && errno != EEXIST)
      NV_RETURN_SYSTEM(StatusCode::InitializeFailed, errno);
  }
  FileLock fileLock(lockPath_);
  StatusCode status = VaultLockWithin(fileLock, lockWait);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = LoadOrCreateSeed();
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  initialised_ = true;
  return StatusCode::Success;
}

StatusCode VaultLib::LoadOrCreateSeed() {
  struct stat info {};
  if (::lstat(seedPath_.c_str(), &info) == 0) {
    std::vector<uint8_t> bytes;
    StatusCode status = VaultReadWhole(seedPath_, bytes);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (bytes.size() < kSeedSize) NV_RETURN_TRACED(StatusCode::ReadFileFailed);
    std::memcpy(seed_, bytes.data(), kSeedSize);
    ::explicit_bzero(bytes.data(), bytes.size());
    NV_LOG(LogDebug, "Vault initialized with existing seed file");
    return StatusCode::Success;
  }
  if (errno != ENOENT) NV_RETURN_SYSTEM(StatusCode::InitializeFailed, errno);
  NV_LOG(LogDebug, "Vault seed file not found, creating a new one");
  StatusCode status = CryptoLib::GetRandomBytes(seed_, kSeedSize);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = VaultCreateFile(seedPath_, seed_, kSeedSize);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  VaultSyncDirectory(directory_);
  return StatusCode::Success;
}

StatusCode VaultLib::KeyFilePath(const std::string& key, std::string& path) const {
  if (!initialised_) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (key.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::shared_ptr<Hash> hash = PlatformHash::CreateSha256();
  if (!hash) NV_RETURN_TRACED(StatusCode::AnExpectedGoodPointerWasInvalid);
  std::string hex;
  StatusCode status = hash->Update(seed_, kSeedSize);
  if (status == StatusCode::Success) status = hash->Update(key.data(), key.size());
  if (status == StatusCode::Success) status = hash->FinalHex(hex);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  path = directory_ + hex;
  return StatusCode::Success;
}

StatusCode VaultLib::FileExists(const std::string& path, bool& exists) const {
  exists = false;
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (!initialised_) NV_RETURN_TRACED(StatusCode::InvalidState);
  for (int attempt = 0; attempt < kExistsAttempts; ++attempt) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
      exists = true;
      if (S_ISREG(info.st_mode)) return StatusCode::Success;
      NV_RETURN_TRACED(StatusCode::InvalidFile);
    }
    const int error = errno;
    if (error == ENOENT) return StatusCode::Success;
    NV_LOG(LogDebug, "Error occurred checking for file existence: %s, %s (%d)", path.c_str(),
           std::strerror(error), error);
    std::this_thread::sleep_for(kRetryPause);
  }
  exists = true;
  NV_RETURN_TRACED(StatusCode::InvalidFile);
}

StatusCode VaultLib::HasKey(const std::string& key, bool& exists) {
  exists = false;
  if (key.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (!initialised_) NV_RETURN_TRACED(StatusCode::InvalidState);
  std::string path;
  StatusCode status = KeyFilePath(key, path);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  ReadLocked own(lock_);
  FileLock fileLock(lockPath_);
  status = fileLock.Lock(false, true);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = FileExists(path, exists);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode VaultLib::DeriveKey(const uint8_t* salt, uint8_t* key) const {
  const StatusCode status =
      CryptoLib::Instance().DeriveKeyPbkdf2(seed_, kSeedSize, salt, kSaltSize, CryptoLib::Sha256,
                                            kIterations, key, CryptoLib::kAesKeySize);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "OpenSSL call to PKCS5_PBKDF2_HMAC failed");
    NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  }
  return StatusCode::Success;
}

StatusCode VaultLib::Seal(const std::string& plain, uint8_t* salt,
                          std::vector<uint8_t>& encrypted) const {
  StatusCode status = CryptoLib::GetRandomBytes(salt, kSaltSize);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  uint8_t key[CryptoLib::kAesKeySize];
  status = DeriveKey(salt, key);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = CryptoLib::Instance().EncryptAes256Gcm(
      key, plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), encrypted);
  ::explicit_bzero(key, sizeof key);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode VaultLib::PlaceTempFile(const uint8_t* salt, const std::vector<uint8_t>& encrypted,
                                   std::string& tempPath) const {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string uuid;
    StatusCode status = VaultReadUuid(uuid);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    const std::string candidate = directory_ + uuid + "-vault.tmp";
    if (VaultCreateFile(candidate, salt, kSaltSize, encrypted.data(), encrypted.size()) !=
        StatusCode::Success)
      continue;
    NV_LOG(LogDebug, "Wrote vault temp file: %s", candidate.c_str());
    tempPath = candidate;
    return StatusCode::Success;
  }
  NV_RETURN_TRACED(StatusCode::FileWriteFailed);
}

StatusCode VaultLib::MoveIntoPlace(const std::string& tempPath, const std::string& keyPath) {
  WriteLocked own(lock_);
  FileLock fileLock(lockPath_);
  StatusCode status = fileLock.Lock(true, true);
  if (status != StatusCode::Success) {
    ::unlink(tempPath.c_str());
    NV_RETURN_TRACED(status);
  }
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (::rename(tempPath.c_str(), keyPath.c_str()) == 0) {
      VaultSyncDirectory(directory_);
      return StatusCode::Success;
    }
    NV_LOG(LogDebug, "Retrying rename of vault temp file to final path");
    std::this_thread::sleep_for(kRetryPause);
  }
  NV_LOG(LogDebug, "Failed to rename vault temp file, attempting copy instead");
  std::vector<uint8_t> bytes;
  status = VaultReadWhole(tempPath, bytes);
  ::unlink(tempPath.c_str());
  if (status == StatusCode::Success) {
    VaultFd fd(::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      kVaultFileMode));
    if (fd.get() >= 0 && VaultWriteAll(fd.get(), bytes.data(), bytes.size()) &&
        ::fsync(fd.get()) == 0)
      return StatusCode::Success;
  }
  NV_RETURN_TRACED(StatusCode::FailedToCopyAFile);
}

StatusCode VaultLib::WriteKey(const std::string& key, const std::string& value, std::string& time) {
  if (!initialised_) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (key.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::string keyPath;
  StatusCode status = KeyFilePath(key, keyPath);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);

  char* encoded = nullptr;
  size_t encodedLength = 0;
  status = Encoding::Base64Encode(value.data() != nullptr ? value.data() : "", value.size(),
                                  &encoded, &encodedLength);
  const std::string now = VaultNowText();
  // The map writer's form (sorted keys, no spaces); neither Base64 nor the time text needs
  // escaping, and a 64 KiB value would cost more to copy through a map than to encrypt. Each
  // large buffer is made once: every extra one is fresh heap that the allocator hands back
  // and faults in again at the next write.
  std::string record;
  if (status == StatusCode::Success) {
    record.reserve(encodedLength + now.size() + 16);
    record.append("{\"t\":\"").append(now).append("\",\"v\":\"");
    record.append(encoded, encodedLength).append("\"}");
  }
  Memory::Free(encoded);
  uint8_t salt[kSaltSize];
  CryptoLib::Bytes encrypted;
  if (status == StatusCode::Success) status = Seal(record, salt, encrypted);
  if (status == StatusCode::Success) {
    std::string tempPath;
    status = PlaceTempFile(salt, encrypted, tempPath);
    if (status == StatusCode::Success) status = MoveIntoPlace(tempPath, keyPath);
    if (status != StatusCode::Success)
      NV_LOG(LogError, "Failed to write vault file: %s", keyPath.c_str());
  }
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to set vault key: %s, file: %s", key.c_str(), keyPath.c_str());
    NV_RETURN_TRACED(status);
  }
  time = now;
  NV_LOG(LogDebug, "Successfully set vault key: %s", key.c_str());
  return StatusCode::Success;
}

StatusCode VaultLib::ReadKey(const std::string& key, VaultRecord& record) {
  if (key.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::string keyPath;
  StatusCode status = KeyFilePath(key, keyPath);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);

  std::vector<uint8_t> bytes;
  {
    ReadLocked own(lock_);
    FileLock fileLock(lockPath_);
    status = fileLock.Lock(false, true);
    bool exists = false;
    if (status == StatusCode::Success) status = FileExists(keyPath, exists);
    if (status == StatusCode::Success && !exists) status = StatusCode::NotFound;
    if (status == StatusCode::Success) status = VaultReadWhole(keyPath, bytes, true);
    if (status != StatusCode::Success && status != StatusCode::NotFound)
      NV_LOG(LogError, "Failed to read vault file: %s", keyPath.c_str());
  }

  std::string plainText;
  if (status == StatusCode::Success && bytes.size() <= kSaltSize)
    status = StatusCode::InvalidParameter;
  if (status == StatusCode::Success) {
    uint8_t cipherKey[CryptoLib::kAesKeySize];
    status = DeriveKey(bytes.data(), cipherKey);
    CryptoLib::Bytes plain;
    if (status == StatusCode::Success)
      status = CryptoLib::Instance().DecryptAes256Gcm(cipherKey, bytes.size() - kSaltSize,
                                                      bytes.data() + kSaltSize, plain);
    ::explicit_bzero(cipherKey, sizeof cipherKey);
    if (status != StatusCode::Success && status != StatusCode::OpenSslFailure)
      status = StatusCode::DecryptionFailed;
    plainText.assign(plain.begin(), plain.end());
  }
  Value::Map parsed;
  std::string encoded, time;
  if (status == StatusCode::Success) status = parsed.ParseJson(plainText, false);
  if (status == StatusCode::Success && (parsed.GetString("v", encoded) != StatusCode::Success ||
                                        parsed.GetString("t", time) != StatusCode::Success))
    status = StatusCode::NotFound;
  std::string value;
  if (status == StatusCode::Success)
    status = StringLib::Base64DecodeToString(encoded.data(), encoded.size(), value);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to read vault key: %s, file: %s", key.c_str(), keyPath.c_str());
    NV_RETURN_TRACED(status);
  }
  record.value = std::move(value);
  record.time = std::move(time);
  NV_LOG(LogDebug, "Successfully read vault key: %s", key.c_str());
  return StatusCode::Success;
}
