#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "Value.h"

// What kind of alert a reputation request is about; its name goes into request paths and
// cache keys.
enum AlertSource : int32_t {
  AlertSourceRules = 0,
  AlertSourceMaliciousFile = 1,
  AlertSourceShellcodeThread = 2,
  AlertSourceMemorySignature = 3,
  AlertSourceRansomware = 4,
  AlertSourceBehavior = 5,
};

enum ReputationVerdict : int32_t {
  VerdictNone = 0,
  VerdictBlock = 1,
  VerdictException = 2,
};

// "rules" ... "behavior"; the empty text for any other value.
const char* AlertSourceName(int32_t source);

// One sample the reputation service asked for: a file named by an alert field, whole or a
// chunk of it, and where its package goes.
struct SampleRequest {
  std::string collectApiProvider;
  std::string uploadUrl;
  std::string alertField;
  bool isChunkUpload = false;
  uint64_t offset = 0;
  uint64_t length = 0;
  // Filled by the collection: the encrypted sample and the packed archive, both temporary.
  std::string samplePath;
  std::string packagePath;
  std::string errorText;
  std::string filePath;
  uint64_t fileSize = 0;
  // Base64 of the RSA-wrapped {"key","iv"} of the sample's AES encryption.
  std::string encryption;
};

// A candidate file of an alert, by path or with its bytes.
struct SampleSource {
  std::string field;
  std::string path;
  std::shared_ptr<const Buffer> content;
};

// A candidate file copied, scrambled, to a temporary file while its request waits.
struct StagedSample {
  std::string field;
  std::string path;
  std::string stagedPath;
};

struct ReputationRequest {
  ReputationRequest() = default;
  ReputationRequest(const ReputationRequest&) = delete;
  ReputationRequest& operator=(const ReputationRequest&) = delete;
  // Removes the staged files still on disk.
  ~ReputationRequest();

  int32_t source = AlertSourceRules;
  std::string ruleId;
  Value::Map document;
  bool diagnostic = false;
  std::vector<SampleRequest> collect;
  std::vector<StagedSample> staged;
  uint64_t diagnosticRemaining = 0;
  uint64_t productionRemaining = 0;
};

// The packages made for one request, waiting for upload.
struct SampleCollection {
  SampleCollection() = default;
  SampleCollection(const SampleCollection&) = delete;
  SampleCollection& operator=(const SampleCollection&) = delete;
  // Removes every sample's temporary files; the collected files themselves stay.
  ~SampleCollection();

  bool packed = false;
  StatusCode status = StatusCode::Undefined;
  Value::Map alert;
  std::vector<SampleRequest> samples;
};
