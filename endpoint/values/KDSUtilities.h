#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "StatusCode.h"

namespace Value {
class Map;
}

// KDS time text: UTC date and time, a fraction of one to nine digits and "Z", such as
// "2024-02-29T12:00:00.5Z". Event times are 100-nanosecond ticks since 1601-01-01.
namespace KDSUtilities {

constexpr int64_t kTicksAt1970 = 116444736000000000;

// Empty when the seconds cannot be broken down.
std::string FormatTimestamp(int64_t seconds, uint64_t nanoseconds);
// Ticks before 1970, and 0 for an unset time, give the 1970 zero time.
const std::string& FormatTimestampFileTime(std::string& out, uint64_t ticks);

// A fraction may be left out, and "Z" marks UTC; a text without it is local time. Zone offsets
// are refused. After a failure the seconds are 0, or set with the nanoseconds 0 when only the
// fraction was bad.
StatusCode ParseTimestamp(const std::string& text, int64_t& seconds, uint64_t& nanoseconds);
// The out value is left unchanged on failure.
StatusCode ParseTimestampFileTime(const std::string& text, int64_t& ticks);
// Writes the seconds only on success; failures are traced.
void ParseTimestampSeconds(const std::string& text, int64_t& seconds);

// Seconds since 1970 of a broken-down UTC time (tm_year since 1900, tm_mon 0 to 11), without
// the C library's time zones.
int64_t TimeGm(const std::tm& time);

// Stable 22-character id of a process from the agent id, the pid and its start second.
std::string MakeEntityId(int32_t pid, int64_t startSeconds, uint64_t startNanoseconds);

// Opens a {"signed": {"data": <Base64 JSON>, "signature": <Base64>}} wrapper. The data is
// parsed only after its signature has been checked against the PEM public key, unless the key
// is empty and unsigned data is allowed. After any failure data is empty.
StatusCode VerifySignedDocument(const std::string& publicKeyPem, const Value::Map& document,
                                Value::Map& data, bool allowUnsigned);
// The same with a DER SubjectPublicKeyInfo key.
StatusCode VerifySignedDocumentDer(const std::string& publicKeyDer, const Value::Map& document,
                                   Value::Map& data, bool allowUnsigned);
// The key named by opened signed data: "signing_key", Base64 DER SubjectPublicKeyInfo; empty
// when absent, InvalidPublicKey when it is no public key.
StatusCode SigningKeyOf(const Value::Map& data, std::string& keyDer);

}  // namespace KDSUtilities

// Time fields of documents, as KDS time text.
namespace Timestamp {

StatusCode SetTimestamp(Value::Map& document, int64_t seconds, uint64_t nanoseconds);
void SetTimeField(Value::Map& document, int64_t seconds, uint64_t nanoseconds,
                  const char* key);

}  // namespace Timestamp
