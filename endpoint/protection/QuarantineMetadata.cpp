#include "QuarantineMetadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "Buffer.h"
#include "CryptoLib.h"
#include "File.h"
#include "FileScoreShared.h"
#include "GenericUtils.h"
#include "KDS.h"
#include "System.h"
#include "TraceStatus.h"
#include "UnicodeString.h"

namespace QuarantineMetadata {

namespace {

// The raw form the document model keeps for a path that is not valid UTF-8.
bool RawAlertPath(const Value::Map& file, std::string& path) {
  Value::Map raw;
  if (file.GetMap("path_raw_value", raw) != StatusCode::Success) return false;
  std::string encoding;
  if (raw.GetString("encoding", encoding) != StatusCode::Success) {
    NV_LOG(LogInfo, "Missing raw value encoding in raw value message");
    return false;
  }
  uint8_t code = UnicodeString::Unset;
  if (encoding == "UTF8") code = UnicodeString::UTF8;
  else if (encoding == "UTF16LE") code = UnicodeString::UTF16LE;
  else if (encoding == "UTF16BE") code = UnicodeString::UTF16BE;
  else if (encoding == "UTF32LE") code = UnicodeString::UTF32LE;
  else if (encoding == "UTF32BE") code = UnicodeString::UTF32BE;
  if (code == UnicodeString::Unset) {
    NV_LOG(LogInfo, "Retrieved invalid encoding (%s) of raw value message", encoding.c_str());
    return false;
  }
  Buffer bytes;
  if (raw.GetBytes("value", bytes) != StatusCode::Success) {
    NV_LOG(LogInfo, "Missing raw value buffer in raw value message");
    return false;
  }
  if (code == UnicodeString::UTF8) {
    // A path is bytes: the UTF-8 form is the one that is taken as it is.
    path.assign(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
    return true;
  }
  const size_t unit = UnicodeString::CodeUnitSize(code);
  UnicodeString text;
  if (text.AssignRaw(code, bytes.GetData(), bytes.GetSize() - bytes.GetSize() % unit) !=
      StatusCode::Success)
    return false;
  size_t length = 0;
  const char* utf8 = text.GetUtf8(true, &length);
  if (utf8 == nullptr) return false;
  path.assign(utf8, length);
  return true;
}

}  // namespace

StatusCode SidecarKey(Buffer& key) {
  Buffer vector;
  key.sensitive = true;
  StatusCode status = System::DeriveHostKey(key, vector);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (key.GetSize() != CryptoLib::kAesKeySize) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  return StatusCode::Success;
}

std::string GetAlertFilePath(const QuarantineRecord& record) {
  Value::Map file;
  if (record.alert.GetMap("file", file) != StatusCode::Success) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return {};
  }
  std::string path;
  if (RawAlertPath(file, path)) return path;
  if (file.GetString("path", path) != StatusCode::Success) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return {};
  }
  return path;
}

DigestSet GetAlertFileHashes(const QuarantineRecord& record) {
  DigestSet hashes;
  record.alert.GetAtPath("file.hash.md5", hashes.md5);
  record.alert.GetAtPath("file.hash.sha1", hashes.sha1);
  record.alert.GetAtPath("file.hash.sha256", hashes.sha256);
  return hashes;
}

StatusCode SetAlertFileHashes(QuarantineRecord& record, const DigestSet& hashes) {
  Value::Map file;
  StatusCode status = record.alert.GetOrAddMap("file", file);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  const FileScore::HashSettings settings = FileScore::GetHashSettings();
  status = KDSFile::SetHashes(file, hashes, settings.withMd5, settings.withSha1);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

std::string MetadataPath(const std::string& quarantinePath) { return quarantinePath + kSuffix; }

StatusCode ExtractMetadata(QuarantineRecord& record, const std::string& quarantineDirectory) {
  auto digest = Hash::Create(Hash::Sha256);
  if (!digest) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  const std::string sha256 = GetAlertFileHashes(record).sha256;
  if (sha256.empty()) NV_RETURN_TRACED(StatusCode::InvalidFile);
  const std::string path = GetAlertFilePath(record);
  StatusCode status = digest->Update(sha256.data(), sha256.size());
  if (status == StatusCode::Success) status = digest->Update(path.data(), path.size());
  std::string name;
  if (status == StatusCode::Success) status = digest->FinalHex(name);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  std::filesystem::path joined;
  status = GenericUtils::JoinPath(quarantineDirectory, name, joined);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  record.quarantinePath = joined.string();
  record.metadataPath = MetadataPath(record.quarantinePath);
  return StatusCode::Success;
}

StatusCode BuildDocument(const QuarantineRecord& record, std::string& json) {
  Value::Map document;
  StatusCode status = document.SetString("quarantine_path", record.quarantinePath);
  if (status == StatusCode::Success)
    status = document.SetString("metadata_path", record.metadataPath);
  if (status == StatusCode::Success)
    status = document.SetS64("obfuscation_version", record.obfuscationVersion);
  if (status == StatusCode::Success) status = document.SetU64("mode", record.mode);
  if (status == StatusCode::Success) status = document.SetU64("uid", record.uid);
  if (status == StatusCode::Success) status = document.SetU64("gid", record.gid);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Value::Map directory;
  status = directory.SetU64("device", record.directoryDevice);
  if (status == StatusCode::Success) status = directory.SetU64("inode", record.directoryInode);
  if (status == StatusCode::Success)
    status = directory.SetBool("on_quarantine_volume", record.onQuarantineVolume);
  if (status == StatusCode::Success) status = document.SetMap("directory", directory);
  if (status == StatusCode::Success) status = document.AddVector("xattrs");
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  for (const auto& [name, value] : record.attributes) {
    Value::Map attribute;
    status = attribute.SetString("xname", name);
    if (status == StatusCode::Success)
      status = attribute.SetBytesPtr("xvalue", value.data(), value.size());
    if (status == StatusCode::Success) status = document.AppendMap("xattrs", attribute);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }
  Value::Map alert;
  status = alert.CopyFrom(record.alert);
  if (status == StatusCode::Success) status = document.SetMap("original_alert", alert);
  if (status == StatusCode::Success) status = document.WriteJson(json);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode ParseDocument(const Buffer& json, QuarantineRecord& record) {
  Value::Map document;
  StatusCode status = document.ParseJsonBuffer(json, false);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = document.GetString("quarantine_path", record.quarantinePath);
  if (status == StatusCode::Success)
    status = document.GetString("metadata_path", record.metadataPath);
  Value::Map alert;
  if (status == StatusCode::Success) status = document.GetMap("original_alert", alert);
  if (status == StatusCode::Success) status = record.alert.CopyFrom(alert);
  if (status == StatusCode::Success)
    status = document.GetS32("obfuscation_version", record.obfuscationVersion);
  if (status == StatusCode::Success) status = document.GetU32("mode", record.mode);
  if (status == StatusCode::Success) status = document.GetU32("uid", record.uid);
  if (status == StatusCode::Success) status = document.GetU32("gid", record.gid);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);

  Value::Vector* attributes = nullptr;
  if (document.GetVector("xattrs", attributes) == StatusCode::Success) {
    for (size_t i = 0; i < attributes->Size(); ++i) {
      Value::Map attribute;
      std::string name;
      Buffer value;
      if (document.GetMapFromArray("xattrs", i, attribute) != StatusCode::Success ||
          attribute.GetString("xname", name) != StatusCode::Success ||
          attribute.GetBytes("xvalue", value) != StatusCode::Success)
        continue;
      record.attributes[name] =
          std::string(reinterpret_cast<const char*>(value.GetData()), value.GetSize());
    }
  }
  Value::Map directory;
  if (document.GetMap("directory", directory) == StatusCode::Success) {
    directory.GetU64("device", record.directoryDevice);
    directory.GetU64("inode", record.directoryInode);
    directory.GetBool("on_quarantine_volume", record.onQuarantineVolume);
  }
  return StatusCode::Success;
}

StatusCode Write(QuarantineRecord& record) {
  if (record.quarantinePath.empty()) NV_RETURN_TRACED(StatusCode::InvalidState);
  Buffer key;
  StatusCode status = SidecarKey(key);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return Write(record, key);
}

StatusCode Write(QuarantineRecord& record, const Buffer& key) {
  if (record.quarantinePath.empty()) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (key.GetSize() != CryptoLib::kAesKeySize) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  record.metadataPath = MetadataPath(record.quarantinePath);
  NV_LOG(LogDebug, "Creating metadata file: %s", record.metadataPath.c_str());
  std::string json;
  StatusCode status = BuildDocument(record, json);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Buffer plain(json);
  plain.sensitive = true;
  Buffer cipher;
  status = CryptoLib::Instance().EncryptEcb(key.GetData(), nullptr, plain, cipher);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (unlink(record.metadataPath.c_str()) != 0 && errno != ENOENT)
    NV_RETURN_SYSTEM(StatusCode::IoError, errno);
  File out;
  status = out.OpenWrite(record.metadataPath, O_WRONLY | O_EXCL | O_CLOEXEC, false, 0666);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (out.WriteAll(cipher.GetData(), cipher.GetSize()) != static_cast<int64_t>(cipher.GetSize()))
    NV_RETURN_TRACED(StatusCode::InvalidFile);
  return StatusCode::Success;
}

StatusCode Read(const std::string& metadataPath, QuarantineRecord& record) {
  Buffer key;
  StatusCode status = SidecarKey(key);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return Read(metadataPath, key, record);
}

StatusCode Read(const std::string& metadataPath, const Buffer& key, QuarantineRecord& record) {
  struct stat st;
  if (lstat(metadataPath.c_str(), &st) != 0) NV_RETURN_TRACED(StatusCode::NotFound);
  if (key.GetSize() != CryptoLib::kAesKeySize) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  Buffer cipher;
  StatusCode status = File::ReadFileRaw(metadataPath, cipher, kMaxSidecarSize);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Buffer plain;
  plain.sensitive = true;
  status = CryptoLib::Instance().DecryptEcb(key.GetData(), nullptr, cipher, plain);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = ParseDocument(plain, record);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

}  // namespace QuarantineMetadata
