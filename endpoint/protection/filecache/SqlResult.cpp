#include "SqlResult.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "StringLib.h"
#include "StringTo.h"
#include "TraceStatus.h"

StatusCode SqlResult::GetTime(timespec&) const { NV_RETURN_TRACED(StatusCode::UnexpectedFailure); }

StatusCode SqlResult::ToUnicode(UnicodeString& out) const {
  std::string text;
  const StatusCode status = ToString(text);
  if (status != StatusCode::Success) return status;
  out = UnicodeString(text);
  return StatusCode::Success;
}

StatusCode SqlResultReal::ToString(std::string& out) const {
  char text[512];
  std::snprintf(text, sizeof text, "%f", value_);
  out = text;
  return StatusCode::Success;
}
StatusCode SqlResultReal::GetDouble(double& out) const {
  out = value_;
  return StatusCode::Success;
}
StatusCode SqlResultReal::GetBool(bool& out) const {
  out = value_ != 0.0;
  return StatusCode::Success;
}
StatusCode SqlResultReal::GetInt32(int32_t& out) const {
  out = static_cast<int32_t>(static_cast<int64_t>(value_));
  return StatusCode::Success;
}
StatusCode SqlResultReal::GetUInt32(uint32_t& out) const {
  out = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value_)));
  return StatusCode::Success;
}
StatusCode SqlResultReal::GetUInt64(uint64_t& out) const {
  uint32_t low = 0;
  GetUInt32(low);
  out = low;
  return StatusCode::Success;
}

StatusCode SqlResultInt::ToString(std::string& out) const {
  out = std::to_string(value_);
  return StatusCode::Success;
}
StatusCode SqlResultInt::GetDouble(double& out) const {
  out = value_;
  return StatusCode::Success;
}
StatusCode SqlResultInt::GetBool(bool& out) const {
  out = value_ != 0;
  return StatusCode::Success;
}
StatusCode SqlResultInt::GetInt32(int32_t& out) const {
  out = value_;
  return StatusCode::Success;
}
StatusCode SqlResultInt::GetUInt32(uint32_t& out) const {
  out = static_cast<uint32_t>(value_);
  return StatusCode::Success;
}
StatusCode SqlResultInt::GetUInt64(uint64_t& out) const {
  out = static_cast<uint64_t>(static_cast<int64_t>(value_));
  return StatusCode::Success;
}

StatusCode SqlResultText::ToString(std::string& out) const {
  out = value_;
  return StatusCode::Success;
}
StatusCode SqlResultText::MoveToString(std::string& out) {
  out = std::move(value_);
  value_.clear();
  return StatusCode::Success;
}
StatusCode SqlResultText::GetDouble(double& out) const {
  out = std::strtod(value_.c_str(), nullptr);
  return StatusCode::Success;
}
StatusCode SqlResultText::GetBool(bool& out) const {
  int32_t number = 0;
  const StatusCode status = GetInt32(number);
  if (status != StatusCode::Success) return status;
  out = number != 0;
  return StatusCode::Success;
}
StatusCode SqlResultText::GetInt32(int32_t& out) const {
  return StringLib::ParseInt32(value_.data(), value_.size(), &out);
}
StatusCode SqlResultText::GetUInt32(uint32_t& out) const {
  if (value_.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  uint64_t wide = 0;
  const StatusCode status = string_to_u64(value_.data(), value_.size(), &wide);
  if (status != StatusCode::Success) return status;
  if (wide > UINT32_MAX) NV_RETURN_TRACED(StatusCode::Overflow);
  out = static_cast<uint32_t>(wide);
  return StatusCode::Success;
}
StatusCode SqlResultText::GetUInt64(uint64_t& out) const {
  return string_to_u64(value_.data(), value_.size(), &out);
}

StatusCode SqlResultTime::ToString(std::string& out) const {
  const time_t seconds = seconds_;
  struct tm parts {};
  if (gmtime_r(&seconds, &parts) == nullptr) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  char text[80];
  const size_t length = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &parts);
  if (length == 0) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  out.assign(text, length);
  return StatusCode::Success;
}
StatusCode SqlResultTime::GetDouble(double&) const { NV_RETURN_TRACED(StatusCode::UnexpectedFailure); }
StatusCode SqlResultTime::GetBool(bool&) const { NV_RETURN_TRACED(StatusCode::UnexpectedFailure); }
StatusCode SqlResultTime::GetInt32(int32_t&) const { NV_RETURN_TRACED(StatusCode::UnexpectedFailure); }
StatusCode SqlResultTime::GetUInt32(uint32_t& out) const {
  out = seconds_;
  return StatusCode::Success;
}
StatusCode SqlResultTime::GetUInt64(uint64_t&) const { NV_RETURN_TRACED(StatusCode::UnexpectedFailure); }
StatusCode SqlResultTime::GetTime(timespec& out) const {
  out.tv_sec = seconds_;
  out.tv_nsec = 0;
  return StatusCode::Success;
}
