#pragma once

#include <memory>

#include "Error.h"

namespace symbols {

// Decompresses a zstd stream as it is read. Close closes the decompressor and then, when the
// decoder owns it, the compressed stream; the failures of both are joined.
class StreamDecoder : public InputStream {
 public:
  ~StreamDecoder() override;
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // The caller keeps raw open and alive.
  static Result<std::unique_ptr<StreamDecoder>> NewStream(InputStream& raw);
  // The decoder owns raw and closes it.
  static Result<std::unique_ptr<StreamDecoder>> NewStreamCloser(std::unique_ptr<InputStream> raw);

  Result<size_t> Read(uint8_t* buffer, size_t size) override;
  Error Close() override;

 private:
  StreamDecoder() = default;
  static Result<std::unique_ptr<StreamDecoder>> Make(InputStream& raw, std::unique_ptr<InputStream> owned);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  InputStream* raw_ = nullptr;
  std::unique_ptr<InputStream> owned_;
};

}  // namespace symbols
