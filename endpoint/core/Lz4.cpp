#include "Lz4.h"

#include <cstring>

#include "TraceStatus.h"

namespace {
constexpr size_t kHeaderRoom = 4096;
}

Lz4Writer::Lz4Writer(const LZ4F_preferences_t* preferences) {
  if (preferences) preferences_ = std::make_unique<LZ4F_preferences_t>(*preferences);
}

Lz4Writer::~Lz4Writer() { ReleaseContext(); }

std::unique_ptr<Lz4Writer> Lz4Writer::ForDocumentLog() {
  LZ4F_preferences_t preferences = LZ4F_INIT_PREFERENCES;
  preferences.frameInfo.blockSizeID = LZ4F_max64KB;
  preferences.frameInfo.blockMode = LZ4F_blockLinked;
  preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  preferences.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  preferences.compressionLevel = 0;
  preferences.autoFlush = 0;
  return std::make_unique<Lz4Writer>(&preferences);
}

void Lz4Writer::ReleaseContext() {
  if (context_) LZ4F_freeCompressionContext(context_);
  context_ = nullptr;
}

StatusCode Lz4Writer::Begin(CryptoBuffer& buffer) {
  if (context_) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  if (LZ4F_isError(LZ4F_createCompressionContext(&context_, LZ4F_VERSION))) {
    context_ = nullptr;
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  StatusCode status = buffer.Reserve(kHeaderRoom);
  if (status != StatusCode::Success) {
    ReleaseContext();
    NV_RETURN_TRACED(status);
  }
  const size_t written =
      LZ4F_compressBegin(context_, buffer.WritePosition(), buffer.Free(), preferences_.get());
  if (LZ4F_isError(written)) {
    NV_LOG(LogError, "LZ4 Error: %s", LZ4F_getErrorName(written));
    ReleaseContext();
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  status = buffer.Advance(written);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode Lz4Writer::GrowForError(size_t byteCount, size_t lz4Result, CryptoBuffer& buffer) {
  if (!LZ4F_isError(lz4Result)) return StatusCode::Success;
  // The error codes are not part of the shared library's interface; their names are.
  if (strcmp(LZ4F_getErrorName(lz4Result), "ERROR_dstMaxSize_tooSmall") != 0)
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  // The bound covers the pending input plus whatever the context still holds.
  const StatusCode status = buffer.Reserve(LZ4F_compressBound(byteCount, preferences_.get()));
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode Lz4Writer::Write(const void* data, size_t length, CryptoBuffer& buffer) {
  if (data == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  StatusCode status;
  if (!context_ && (status = Begin(buffer)) != StatusCode::Success) NV_RETURN_TRACED(status);
  size_t written;
  while (LZ4F_isError(written = LZ4F_compressUpdate(context_, buffer.WritePosition(),
                                                    buffer.Free(), data, length, nullptr))) {
    if ((status = GrowForError(length, written, buffer)) != StatusCode::Success)
      NV_RETURN_TRACED(status);
  }
  if ((status = buffer.Advance(written)) != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode Lz4Writer::Flush(CryptoBuffer& buffer, bool end) {
  StatusCode status;
  if (!context_ && (status = Begin(buffer)) != StatusCode::Success) NV_RETURN_TRACED(status);
  size_t written;
  while (true) {
    written = end ? LZ4F_compressEnd(context_, buffer.WritePosition(), buffer.Free(), nullptr)
                  : LZ4F_flush(context_, buffer.WritePosition(), buffer.Free(), nullptr);
    if (!LZ4F_isError(written)) break;
    if ((status = GrowForError(0, written, buffer)) != StatusCode::Success) {
      if (end) ReleaseContext();
      NV_RETURN_TRACED(status);
    }
  }
  status = buffer.Advance(written);
  if (end) ReleaseContext();
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}
