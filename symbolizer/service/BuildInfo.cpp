#include "BuildInfo.h"

namespace symbolizer::buildinfo {

const char* Version() { return SYMBOLIZER_BUILD_VERSION; }
const char* Revision() { return SYMBOLIZER_BUILD_REVISION; }
const char* Timestamp() { return SYMBOLIZER_BUILD_TIMESTAMP; }

}  // namespace symbolizer::buildinfo
