#pragma once

#include <lz4frame.h>

#include <cstddef>
#include <memory>

#include "CryptoBuffer.h"
#include "StatusCode.h"

// Compresses a stream of records into LZ4 frames appended to a CryptoBuffer. Ending a frame
// leaves the buffer holding complete frames only, so standard LZ4 tools read it whole; the next
// write opens a new frame with the same preferences.
class Lz4Writer {
 public:
  // Absent preferences mean the LZ4 library's defaults.
  explicit Lz4Writer(const LZ4F_preferences_t* preferences = nullptr);
  ~Lz4Writer();
  Lz4Writer(const Lz4Writer&) = delete;
  Lz4Writer& operator=(const Lz4Writer&) = delete;

  // The document log's choice: 64 KiB linked blocks, content checksum, fast level.
  static std::unique_ptr<Lz4Writer> ForDocumentLog();

  StatusCode Begin(CryptoBuffer& buffer);
  StatusCode Write(const void* data, size_t length, CryptoBuffer& buffer);
  StatusCode Flush(CryptoBuffer& buffer, bool end);
  bool FrameOpen() const { return context_ != nullptr; }

 private:
  StatusCode GrowForError(size_t byteCount, size_t lz4Result, CryptoBuffer& buffer);
  void ReleaseContext();

  LZ4F_cctx_s* context_ = nullptr;
  std::unique_ptr<LZ4F_preferences_t> preferences_;
};
