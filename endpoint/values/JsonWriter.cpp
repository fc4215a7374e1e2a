#include <cstring>

#include "Buffer.h"
#include "Log.h"
#include "StringLib.h"
#include "Value.h"

namespace Value {

StatusCode Map::AppendJson(std::string& out) const {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : Entries()) {
    // Keys rarely need escaping: separator, quoted key and colon then go in one step.
    if (StringLib::JsonEscapeAdded(key.data(), key.size()) == 0) {
      size_t at = out.size();
      out.resize(at + key.size() + (first ? 3 : 4));
      char* p = out.data() + at;
      if (!first) *p++ = ',';
      *p++ = '"';
      memcpy(p, key.data(), key.size());
      p += key.size();
      *p++ = '"';
      *p = ':';
    } else {
      if (!first) out.push_back(',');
      StringLib::AppendJsonEscaped(out, key.data(), key.size(), true);
      out.push_back(':');
    }
    first = false;
    StatusCode status = value->AppendJson(out);
    if (status != StatusCode::Success) {
      NV_TRACE_RETURN(status);
      return status;
    }
  }
  out.push_back('}');
  return StatusCode::Success;
}

StatusCode Map::WriteJson(std::string& out) const {
  std::string text;
  StatusCode status = AppendJson(text);
  if (status != StatusCode::Success) {
    NV_TRACE_RETURN(status);
    return status;
  }
  out = std::move(text);
  return StatusCode::Success;
}

std::string Map::ToJson() const {
  std::string text;
  if (WriteJson(text) != StatusCode::Success) text.clear();
  return text;
}

StatusCode Map::ToJsonBuffer(Buffer& out) const {
  std::string text;
  StatusCode status = AppendJson(text);
  if (status != StatusCode::Success) {
    NV_TRACE_RETURN(status);
    return status;
  }
  out.Assign(text.data(), text.size());
  return StatusCode::Success;
}

}  // namespace Value
