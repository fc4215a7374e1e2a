#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Error.h"

namespace trovex {
class Context;
}

namespace symbols {

// A 128-bit identifier; its byte form is hi then lo, both big-endian.
struct Hash128 {
  uint64_t hi = 0;
  uint64_t lo = 0;

  bool IsZero() const { return hi == 0 && lo == 0; }
  void Bytes(uint8_t out[16]) const;
  std::string Bytes() const;
  // base64url without padding, 22 characters.
  std::string Base64() const;
  // 32 lowercase hex digits.
  std::string MarshalText() const;
  // The text form in double quotes.
  std::string MarshalJSON() const;
  // printf-style rendering for the verbs x, X, v, d and any other letter.
  std::string Format(char verb, bool alternate = false) const;

  friend bool operator==(const Hash128&, const Hash128&) = default;
  friend auto operator<=>(const Hash128&, const Hash128&) = default;
};

Result<Hash128> New128FromBytes(std::string_view bytes);
Result<Hash128> New128FromString(std::string_view text);
Result<Hash128> UnmarshalText(std::string_view text);
Result<Hash128> UnmarshalJSON(std::string_view bytes);

using FileID = Hash128;
using AddressOrLineno = uint64_t;

// A null pointer gives the zero identifier; any other input needs 16 bytes.
Result<FileID> FileIDFromBytes(const char* data, size_t size);
Result<FileID> FileIDFromBase64(std::string_view text);

struct FrameID {
  FileID fileID;
  AddressOrLineno addressOrLineno = 0;

  // The 24-byte form in base64url without padding: 32 characters.
  std::string String() const;
  void Bytes(uint8_t out[24]) const;
  friend bool operator==(const FrameID&, const FrameID&) = default;
};

Result<FrameID> NewFrameIDFromBytes(std::string_view bytes);
Result<FrameID> NewFrameIDFromString(std::string_view text);

using InterpreterType = int;
const std::map<InterpreterType, std::string>& InterpreterTypeNames();
const std::map<std::string, InterpreterType>& InterpreterTypeByName();

// A duration within the jitter fraction of base; base itself for a jitter outside [0, 1].
std::chrono::nanoseconds AddJitter(std::chrono::nanoseconds base, double jitter);
// Waits the jittered period or until the context ends; the context's error in that case.
Error SleepWithJitterAndContext(const std::shared_ptr<trovex::Context>& ctx,
                                std::chrono::nanoseconds base, double jitter);

}  // namespace symbols
