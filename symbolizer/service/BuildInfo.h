#pragma once

// What the build was made from, as the configuration saw it.
namespace symbolizer::buildinfo {

const char* Version();
const char* Revision();
const char* Timestamp();  // Unix seconds

}  // namespace symbolizer::buildinfo
