#include "Ast_Constant.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "TraceStatus.h"

namespace RulqLib::Ast {

StatusCode BaseConstant::GetBool(bool&) const { NV_RETURN_TRACED(StatusCode::UnexpectedFailure); }
StatusCode BaseConstant::GetUnsigned(uint64_t&) const {
  NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
}
StatusCode BaseConstant::GetSigned(int64_t&) const {
  NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
}
StatusCode BaseConstant::GetDouble(double&) const {
  NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
}
StatusCode BaseConstant::GetString(std::string&) const {
  NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
}

std::string ConstantText(bool value) { return value ? "true" : "false"; }

std::string ConstantText(double value) {
  char buffer[400];
  snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

std::string ConstantText(int64_t value) { return std::to_string(value); }

std::string ConstantText(uint64_t value) { return std::to_string(value); }

std::string ConstantText(const std::string& value) {
  std::string text = "\"\"\"";
  for (const char c : value) text += isprint(static_cast<unsigned char>(c)) ? c : '.';
  text += "\"\"\"";
  return text;
}

StatusCode Boolean::GetBool(bool& out) const {
  out = value;
  return 0;
}

StatusCode Double::GetDouble(double& out) const {
  out = value;
  return 0;
}

StatusCode SignedInteger::GetSigned(int64_t& out) const {
  out = value;
  return 0;
}

StatusCode SignedInteger::GetDouble(double& out) const {
  out = static_cast<double>(value);
  return 0;
}

StatusCode UnsignedInteger::GetUnsigned(uint64_t& out) const {
  out = value;
  return 0;
}

StatusCode UnsignedInteger::GetSigned(int64_t& out) const {
  out = static_cast<int64_t>(value);
  return 0;
}

StatusCode UnsignedInteger::GetDouble(double& out) const {
  out = static_cast<double>(value);
  return 0;
}

StatusCode String::GetString(std::string& out) const {
  out = value;
  return 0;
}

}  // namespace RulqLib::Ast
