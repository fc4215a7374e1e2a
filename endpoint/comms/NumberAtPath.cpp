#include "NumberAtPath.h"

#include "Log.h"
#include "Value.h"

namespace Comms {

StatusCode SetNumberAtPath(Value::Map& document, std::string_view path, bool create,
                           uint64_t number) {
  if (path.empty()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  return document.SetAtPath(path, create, number);
}

StatusCode SetNumberAtPath(Value::Map& document, std::string_view path, bool create,
                           uint8_t number) {
  return SetNumberAtPath(document, path, create, static_cast<uint64_t>(number));
}

}  // namespace Comms
