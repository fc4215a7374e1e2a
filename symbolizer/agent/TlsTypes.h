#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Error.h"

namespace agent::tlscommon {

using trovex::Error;
using trovex::Result;

enum class TLSVerificationMode : uint8_t { Full = 0, None = 1, Certificate = 2, Strict = 3 };
using TLSVersion = uint16_t;
enum class TLSClientAuth : int64_t { None = 0, Optional = 3, Required = 4 };
enum class TLSRenegotiationSupport : int64_t { Never = 0, Once = 1, Freely = 2 };
using CipherSuite = uint16_t;
using CurveType = uint16_t;

// Configuration values arrive as loosely typed values: null, text or anything else.
Result<TLSVerificationMode> UnpackVerificationMode(const nlohmann::json& value);
Result<TLSClientAuth> UnpackClientAuth(const std::string& text);
Result<TLSVersion> UnpackVersion(const std::string& text);
Result<CipherSuite> UnpackCipherSuite(const std::string& text);
Result<CurveType> UnpackCurveType(const std::string& text);
Result<TLSRenegotiationSupport> UnpackRenegotiation(const std::string& text);

std::string String(TLSVerificationMode value);
std::string VersionString(TLSVersion value);
std::string String(TLSClientAuth value);
std::string String(TLSRenegotiationSupport value);
std::string CipherSuiteString(CipherSuite value);

Result<std::string> MarshalText(TLSVerificationMode value);
Result<std::string> MarshalText(TLSClientAuth value);
Result<std::string> MarshalText(TLSRenegotiationSupport value);
// The YAML form of a renegotiation setting is its name, as in the configuration files.
Result<std::string> MarshalYAML(TLSRenegotiationSupport value);

}  // namespace agent::tlscommon
