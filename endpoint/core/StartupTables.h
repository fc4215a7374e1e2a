#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "StatusCode.h"

// Fixed tables that several components read; one definition each, read without locks.

// The logging handlers a policy can set a level for, in the order the policy is read.
inline constexpr const char* LogHandlerNames[4] = {"stdout", "stderr", "syslog", "file"};

// The service managers by the number service-method detection gives.
const std::map<int32_t, std::string>& InitSystemNames();

// Bits of a hash request's option byte.
namespace FileHashOptions {
inline constexpr uint8_t Md5 = 1;
inline constexpr uint8_t Sha1 = 2;
inline constexpr uint8_t Sha256 = 4;
inline constexpr uint8_t Option16 = 16;
inline constexpr uint8_t Option64 = 64;
inline constexpr uint8_t Option128 = 128;
inline constexpr uint8_t Digests = Md5 | Sha1 | Sha256;
// The option byte of a request for the digests switched on.
constexpr uint8_t Choose(bool md5, bool sha1, bool sha256) {
  return static_cast<uint8_t>((md5 ? Md5 : 0) | (sha1 ? Sha1 : 0) | (sha256 ? Sha256 : 0));
}
}  // namespace FileHashOptions

// The words of a Kafka output configuration.
namespace KafkaOutputVocabulary {
inline constexpr const char* CompressionCodecs[5] = {"none", "gzip", "lz4", "snappy", "unknown"};
inline constexpr const char* PartitionerTypes[3] = {"hash", "round_robin", "random"};
inline constexpr const char* AuthenticationTypes[3] = {"user_pass", "ssl", "kerberos"};
inline constexpr const char* SaslMechanisms[4] = {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512",
                                                  "UNKNOWN"};
inline constexpr const char* TopicConditionOperators[3] = {"equals", "contains", "regexp"};
}  // namespace KafkaOutputVocabulary

// Each file score event takes the next id; the first of a run is 0.
uint64_t NextFileScoreEventId();

// The key that quarantined content is transformed with, and restored only with: 7 upper-case
// letters. A setting, so that a site can choose its own; quarantined files keep needing the
// key they were written with.
namespace QuarantineTransformKey {
inline constexpr const char* kDefault = "NZQVKRT";
std::string Get();
// Refuses (InvalidInput, the key unchanged) anything but 7 upper-case ASCII letters.
StatusCode Set(const std::string& key);
}  // namespace QuarantineTransformKey
