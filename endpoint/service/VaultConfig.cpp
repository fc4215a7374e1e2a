#include "VaultConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Buffer.h"
#include "File.h"
#include "InstallPaths.h"
#include "ReplaceFile.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr const char* kConfigKey = "config";
constexpr uint64_t kMaxRecordSize = 64 * 1024 * 1024;

// KDS time text: UTC, a fraction without trailing zeros but with at least one digit, "Z".
std::string NowText() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  ::gmtime_r(&now.tv_sec, &parts);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, "%09ld", now.tv_nsec);
  std::string digits(fraction);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return std::string(date) + "." + digits + "Z";
}

}  // namespace

FileVaultStore::FileVaultStore(std::string directory) : directory_(std::move(directory)) {
  if (!directory_.empty() && directory_.back() != '/') directory_ += '/';
}

std::string FileVaultStore::PathOf(const std::string& key) const { return directory_ + key; }

StatusCode FileVaultStore::HasKey(const std::string& key, bool& present) {
  struct stat info;
  if (::lstat(PathOf(key).c_str(), &info) == 0) {
    present = S_ISREG(info.st_mode);
    return StatusCode::Success;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    present = false;
    return StatusCode::Success;
  }
  NV_RETURN_SYSTEM(StatusCode::IoError, errno);
}

StatusCode FileVaultStore::ReadKey(const std::string& key, std::string& value, std::string& time) {
  const std::string path = PathOf(key);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) NV_RETURN_SYSTEM(StatusCode::NotFound, errno);
  // Anyone else who could write it could hand the agent its configuration.
  if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & 07777) != 0600) {
    NV_LOG(LogError, "Refusing vault file %s: it must be a file of root's with mode 0600",
           path.c_str());
    NV_RETURN_TRACED(StatusCode::NotPermitted);
  }
  Buffer bytes;
  StatusCode status = File::ReadFileRaw(path, bytes, kMaxRecordSize);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Value::Map record;
  status = record.ParseJsonBytes(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize(),
                                 false);
  std::string storedValue, storedTime;
  if (status == StatusCode::Success) status = record.GetString("v", storedValue);
  if (status == StatusCode::Success) status = record.GetString("t", storedTime);
  if (status != StatusCode::Success) NV_RETURN_TRACED(StatusCode::InvalidFile);
  value = std::move(storedValue);
  time = std::move(storedTime);
  return StatusCode::Success;
}

StatusCode FileVaultStore::WriteKey(const std::string& key, const std::string& value) {
  if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST)
    NV_RETURN_SYSTEM(StatusCode::IoError, errno);
  Value::Map record;
  StatusCode status = record.SetString("t", NowText());
  if (status == StatusCode::Success) status = record.SetString("v", value);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return ServiceFiles::ReplaceFile(PathOf(key), record.ToJson(), 0600);
}

VaultConfig& VaultConfig::Instance() {
  static VaultConfig* instance = new VaultConfig();
  return *instance;
}

const std::string& VaultConfig::DefaultConfig() {
  static const std::string text =
      "\n{\n"
      "    \"revision\": 0,\n"
      "    \"hubrik\": {\n"
      "        \"agent\": {\n"
      "            \"id\": \"00000000-0000-0000-0000-000000000000\",\n"
      "            \"logging\": {\n"
      "                \"level\": \"info\"\n"
      "            }\n"
      "        },\n"
      "        \"host\": {\n"
      "            \"id\": \"00000000-0000-0000-0000-000000000000\"\n"
      "        }\n"
      "    },\n"
      "    \"inputs\": [\n"
      "        {\n"
      "            \"id\": \"00000000-0000-0000-0000-000000000000\",\n"
      "            \"name\": \"initial\",\n"
      "            \"revision\": 0\n"
      "        }\n"
      "    ]\n"
      "}\n";
  return text;
}

void VaultConfig::SetStore(std::shared_ptr<VaultStore> store) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  store_ = std::move(store);
  defaultStore_ = false;
  // Another store holds no seal.
  seal_ = Seal{};
}

VaultStore& VaultConfig::Store() {
  if (!store_) {
    store_ = std::make_shared<FileVaultStore>(InstallLib::StateDirectoryPath() + "vault");
    defaultStore_ = true;
  }
  return *store_;
}

void VaultConfig::PrepareWrite() {
  if (!store_ || defaultStore_) InstallLib::GetStateDirectory();
}

StatusCode VaultConfig::ReadStoredConfig(std::string& text, std::string& time) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  VaultStore& store = Store();
  bool present = false;
  StatusCode status = store.HasKey(kConfigKey, present);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (!present) NV_RETURN_TRACED(StatusCode::NotFound);
  status = store.ReadKey(kConfigKey, text, time);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to read config from vault");
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

StatusCode VaultConfig::ReadConfig(std::string& text, std::string& time) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  PrepareWrite();
  VaultStore& store = Store();
  bool present = false;
  StatusCode status = store.HasKey(kConfigKey, present);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  // A failed write of the default shows in the read that follows.
  if (!present) store.WriteKey(kConfigKey, DefaultConfig());
  status = store.ReadKey(kConfigKey, text, time);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to read config from vault");
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

StatusCode VaultConfig::LoadEndpointConfig(Value::Map& document) {
  std::string text;
  std::string time;
  StatusCode status = ReadConfig(text, time);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = document.ParseJson(text, false);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to load Zivededi config");
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

StatusCode VaultConfig::WriteConfig(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (CheckSealTimeout()) NV_RETURN_TRACED(StatusCode::ReadOnly);
  PrepareWrite();
  StatusCode status = Store().WriteKey(kConfigKey, text);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}
