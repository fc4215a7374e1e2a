#pragma once

#include <nlohmann/json.hpp>
#include <memory>
#include <string>

#include "Identifiers.h"
#include "Symbolizer.h"

namespace symbolizer::testing {

// Sends raw bytes, half-closes and reads the reply until the server closes.
std::string Exchange(const std::string& address, const std::string& bytes);

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
};
Reply Parse(const std::string& raw);

// A request head with "Connection: close", the headers given and a Content-Length for the body.
std::string UploadRequest(const std::string& path, const std::vector<std::string>& headers, const std::string& body);

// A service whose output is the database at url and whose upload server takes a free port.
std::shared_ptr<Service> ServiceWritingTo(const std::string& url);

// A compressed ranges file of count ranges of 16 bytes one after the other from `first`, at the
// depth given; names padded to make a file of several compression blocks from fewer ranges.
std::string ManyRangesFile(int count, size_t namePadding = 0, uint64_t first = 0x1000, uint32_t depth = 0);
// One range.
std::string RangesFile(uint64_t address, const std::string& function, uint64_t length = 0x10, uint32_t depth = 0);

}  // namespace symbolizer::testing
