#include <cstdio>

#include "CloudServices.h"
#include "CryptoLib.h"
#include "File.h"
#include "Log.h"
#include "PlatformFileType.h"
#include "SampleFileRead.h"
#include "StringLib.h"
#include "TraceStatus.h"

namespace {

constexpr const char* kUnstageKey = "nvStage";
constexpr uint64_t kStagedReadLimit = 1073741824;

std::string CollectError(const char* prefix, StatusCode status) {
  return std::string(prefix) + StatusCode::GetName(status);
}

bool SourceMatches(const std::string& field, const std::string& path, const SampleRequest& entry) {
  return field == entry.alertField || (!path.empty() && path == entry.filePath);
}

}  // namespace

bool CloudServices::CollectSample(ReputationRequest& request, std::shared_ptr<const Buffer> content,
                                  const SampleRequest& entry, SampleRequest& output) {
  output = entry;
  const auto settings = Settings();
  std::string path;
  StatusCode status = MakeTempPath("sample.bin", path);
  if (status != StatusCode::Success) {
    output.errorText = CollectError("Failed to create temp file: ", status);
    return true;
  }
  const uint64_t end = entry.offset + entry.length;
  const bool rangeOverflows = end < entry.offset;
  if (content) {
    output.fileSize = content->GetSize();
    if (!PlatformFileType::IsExecutableBuffer(content)) {
      output.errorText = "Not executable file";
      return true;
    }
    if (entry.isChunkUpload) {
      if (rangeOverflows || content->GetSize() < end) {
        output.errorText = "Failed to read the chunk, file to small";
        return true;
      }
      auto chunk = std::make_shared<Buffer>();
      chunk->Assign(content->GetData() + entry.offset, static_cast<size_t>(entry.length));
      content = chunk;
    }
  } else {
    uint64_t size = 0;
    const StatusCode sized = SampleFileRead::RegularFileSize(entry.filePath, size);
    if (sized != StatusCode::Success) {
      // No size, no sample: the package tells the service why.
      output.fileSize = 0;
      output.errorText = CollectError("Failed to read the file: ", sized);
      return true;
    }
    output.fileSize = size;
    auto read = std::make_shared<Buffer>();
    if (entry.isChunkUpload) {
      if (!PlatformFileType::IsExecutableFile(entry.filePath)) {
        output.errorText = "Not executable file";
        return true;
      }
      if (rangeOverflows || size < end) {
        output.errorText = "Cannot read requested chunk, file too small";
        return true;
      }
      // A chunk above the sample maximum is refused before any buffer is sized.
      if (entry.length > settings->maxSampleSizeBytes) {
        output.errorText = "File too big";
        return true;
      }
      status = SampleFileRead::ReadRange(entry.filePath, entry.offset, entry.length,
                                         settings->maxSampleSizeBytes, *read);
      if (status != StatusCode::Success) {
        output.errorText = CollectError("Failed to read the file: ", StatusCode::ReadFileFailed);
        return true;
      }
    } else {
      if (size > settings->maxSampleSizeBytes) {
        output.errorText = "File too big";
        return true;
      }
      status = SampleFileRead::ReadRange(entry.filePath, 0, 0, settings->maxSampleSizeBytes, *read);
      if (status != StatusCode::Success) {
        output.errorText = CollectError("Failed to read the file: ", status);
        return true;
      }
    }
    content = read;
  }

  const uint64_t now = environment_.monotonicMs();
  HourlyAllowance& allowance = request.diagnostic ? diagnosticCollection_ : productionCollection_;
  if (!allowance.TryConsume(content->GetSize(), now)) {
    NV_TRACE_CLEANUP(StatusCode::NotPermitted);
    return false;
  }
  request.productionRemaining = productionCollection_.Remaining(now);
  request.diagnosticRemaining = diagnosticCollection_.Remaining(now);

  uint8_t key[32];
  uint8_t iv[16];
  status = CryptoLib::GetRandomBytes(key, sizeof(key));
  if (status != StatusCode::Success) {
    output.errorText = CollectError("Failed to generate random key: ", status);
    return true;
  }
  status = CryptoLib::GetRandomBytes(iv, sizeof(iv));
  if (status != StatusCode::Success) {
    output.errorText = CollectError("Failed to generate random iv: ", status);
    return true;
  }
  status = CryptoLib::Instance().EncryptAes256CbcToFile(key, iv, path, *content);
  if (status != StatusCode::Success) {
    File::Remove(path);
    output.errorText = CollectError("AES encryption failed: ", status);
    return true;
  }
  // From here the encrypted file belongs to the output, which removes it.
  output.samplePath = path;
  std::string keyText, ivText;
  status = StringLib::Base64Encode(key, sizeof(key), keyText);
  if (status != StatusCode::Success) {
    output.errorText = CollectError("Failed to base64 encode key: ", status);
    return true;
  }
  status = StringLib::Base64Encode(iv, sizeof(iv), ivText);
  if (status != StatusCode::Success) {
    output.errorText = CollectError("Failed to base64 encode iv: ", status);
    return true;
  }
  Value::Map metadata;
  metadata.SetString("key", keyText);
  metadata.SetString("iv", ivText);
  Buffer wrapped;
  status = CryptoLib::Instance().RsaEncryptOaep(settings->sampleCollectionKey,
                                                Buffer(metadata.ToJson()), wrapped);
  if (status != StatusCode::Success) {
    output.errorText = CollectError("RSA encryption failed: ", status);
    if (status == StatusCode::InvalidPublicKey) {
      output.errorText += "\nEncryption key:\n\"" + settings->sampleCollectionKey + "\"";
    }
    return true;
  }
  status = StringLib::Base64Encode(wrapped.GetData(), wrapped.GetSize(), output.encryption);
  if (status != StatusCode::Success) {
    output.encryption.clear();
    output.errorText = CollectError("Failed to base64 encode encryption metadata: ", status);
  }
  return true;
}

std::unique_ptr<SampleCollection> CloudServices::ProcessCollection(
    ReputationRequest& request, const std::vector<SampleSource>& sources) {
  auto collection = std::make_unique<SampleCollection>();
  for (const SampleRequest& wanted : request.collect) {
    SampleRequest entry = wanted;
    if (request.document.GetAtPath(entry.alertField, entry.filePath) != StatusCode::Success)
      entry.filePath.clear();
    SampleRequest output;
    bool keep = false;
    const SampleSource* source = nullptr;
    for (const SampleSource& candidate : sources) {
      if (SourceMatches(candidate.field, candidate.path, entry)) {
        source = &candidate;
        break;
      }
    }
    const StagedSample* staged = nullptr;
    if (source == nullptr) {
      for (const StagedSample& candidate : request.staged) {
        if (SourceMatches(candidate.field, candidate.path, entry)) {
          staged = &candidate;
          break;
        }
      }
    }
    if (source != nullptr) {
      keep = CollectSample(request, source->content, entry, output);
    } else if (staged != nullptr) {
      auto copy = std::make_shared<Buffer>();
      StatusCode status = File::ReadFileRaw(staged->stagedPath, *copy, kStagedReadLimit);
      if (status == StatusCode::Success)
        status = CryptoLib::Instance().XorBuffer(kUnstageKey, *copy);
      if (status != StatusCode::Success) {
        NV_TRACE_CLEANUP(status);
        continue;
      }
      keep = CollectSample(request, copy, entry, output);
    } else {
      keep = CollectSample(request, nullptr, entry, output);
    }
    if (keep) {
      collection->samples.push_back(std::move(output));
    } else if (!output.samplePath.empty()) {
      File::Remove(output.samplePath);
    }
  }
  for (const StagedSample& sample : request.staged) File::Remove(sample.stagedPath);
  request.staged.clear();
  Value::Map quota;
  request.document.GetOrAddMap("remaining_hourly_bytes_quota", quota);
  quota.SetU64("diagnostic", request.diagnosticRemaining);
  quota.SetU64("production", request.productionRemaining);
  collection->alert.CopyFrom(request.document);
  return collection;
}

void CloudServices::CollectLocked(ReputationRequest& request,
                                  const std::vector<SampleSource>& sources) {
  if (collections_.size() >= kCollectionQueueMax) return;
  std::unique_ptr<SampleCollection> collection = ProcessCollection(request, sources);
  if (!collection->samples.empty()) collections_.push_back(std::move(collection));
}
