#include "PageCodec.h"

#include "TraceStatus.h"

StatusCode IdentityPageCodec::Apply(sqlite3* connection, const std::string&) {
  if (connection == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  return StatusCode::Success;
}

std::shared_ptr<PageCodec> IdentityPageCodec::Instance() {
  static const std::shared_ptr<PageCodec> codec = std::make_shared<IdentityPageCodec>();
  return codec;
}
