#include "VaultConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "InstallPaths.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "Value.h"
#include "VaultLib.h"

namespace {

constexpr const char* kConfigKey = "config";
constexpr const char* kVerificationKey = "verification_key";

}  // namespace

VaultLibStore::VaultLibStore(std::string directory) : directory_(std::move(directory)) {}

StatusCode VaultLibStore::HasKey(const std::string& key, bool& present) {
  present = false;
  struct stat info {};
  if (::lstat(directory_.c_str(), &info) != 0 && errno == ENOENT) return StatusCode::Success;
  std::shared_ptr<VaultLib> vault;
  if (VaultLib::OpenAt(directory_, vault) != StatusCode::Success)
    NV_RETURN_TRACED(StatusCode::InvalidState);
  return vault->HasKey(key, present);
}

StatusCode VaultLibStore::ReadKey(const std::string& key, std::string& value, std::string& time) {
  std::shared_ptr<VaultLib> vault;
  if (VaultLib::OpenAt(directory_, vault) != StatusCode::Success)
    NV_RETURN_TRACED(StatusCode::InvalidState);
  VaultRecord record;
  const StatusCode status = vault->ReadKey(key, record);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  value = std::move(record.value);
  time = std::move(record.time);
  return StatusCode::Success;
}

StatusCode VaultLibStore::WriteKey(const std::string& key, const std::string& value) {
  std::shared_ptr<VaultLib> vault;
  if (VaultLib::OpenAt(directory_, vault) != StatusCode::Success)
    NV_RETURN_TRACED(StatusCode::InvalidState);
  std::string time;
  return vault->WriteKey(key, value, time);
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
  sealClock_ = nullptr;
  defaultStore_ = false;
  // Another store holds no seal.
  seal_ = Seal{};
}

VaultStore& VaultConfig::Store() {
  if (!store_) {
    store_ = std::make_shared<VaultLibStore>(InstallLib::StateDirectoryPath() + "vault");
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
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to write config to vault");
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

StatusCode VaultConfig::ReadVerificationKey(std::string& der) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  VaultStore& store = Store();
  bool present = false;
  StatusCode status = store.HasKey(kVerificationKey, present);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (!present) NV_RETURN_TRACED(StatusCode::NotFound);
  std::string text;
  std::string time;
  status = store.ReadKey(kVerificationKey, text, time);
  if (status == StatusCode::Success)
    status = StringLib::Base64DecodeToString(text.data(), text.size(), der);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode VaultConfig::WriteVerificationKey(const std::string& der) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::string text;
  StatusCode status = StringLib::Base64EncodeTo(der, text);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  std::string kept;
  if (ReadVerificationKey(kept) == StatusCode::Success && kept == der) return StatusCode::Success;
  PrepareWrite();
  status = Store().WriteKey(kVerificationKey, text);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}
