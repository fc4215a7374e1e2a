#pragma once

#include <memory>
#include <string>

#include "Http.h"

namespace trovex::norvanetransport {

class GzipCompressor {
 public:
  virtual ~GzipCompressor() = default;
  virtual Result<std::shared_ptr<std::string>> compress(Body& body) = 0;
  virtual void collectBuffer(std::shared_ptr<std::string> buffer) = 0;
};

std::unique_ptr<GzipCompressor> NewSimpleGzipCompressor(int level);
// Keeps deflate states and buffers for reuse across requests.
std::unique_ptr<GzipCompressor> NewPooledGzipCompressor(int level);

}  // namespace trovex::norvanetransport
