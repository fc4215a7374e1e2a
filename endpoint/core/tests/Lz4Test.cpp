#include "Lz4.h"

#include <gtest/gtest.h>
#include <lz4frame.h>

#include <cstdio>
#include <string>

#include "support/ScratchDir.h"

namespace {

// Decodes every frame in the data; fails on anything a standard reader would reject.
bool DecodeAll(const uint8_t* data, size_t size, std::string& out) {
  LZ4F_dctx* ctx = nullptr;
  LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
  size_t offset = 0, hint = 1;
  char chunk[65536];
  while (offset < size) {
    size_t produced = sizeof chunk, consumed = size - offset;
    hint = LZ4F_decompress(ctx, chunk, &produced, data + offset, &consumed, nullptr);
    if (LZ4F_isError(hint)) {
      LZ4F_freeDecompressionContext(ctx);
      return false;
    }
    out.append(chunk, produced);
    offset += consumed;
  }
  LZ4F_freeDecompressionContext(ctx);
  return hint == 0;  // 0: the last frame ended completely
}

TEST(Lz4WriterTest, SmallWriteStaysInTheContextUntilFlushed) {
  auto writer = Lz4Writer::ForDocumentLog();
  CryptoBuffer buffer;
  ASSERT_EQ(writer->Write("0123456789", 10, buffer), 0);
  const uint64_t headerOnly = buffer.used;
  EXPECT_GT(headerOnly, 0u);
  EXPECT_LT(headerOnly, 20u);
  ASSERT_EQ(writer->Flush(buffer, false), 0);
  EXPECT_GT(buffer.used, headerOnly);
  EXPECT_EQ(writer->Begin(buffer), StatusCode::UnexpectedFailure);
}

TEST(Lz4WriterTest, EndedStreamIsReadWholeByStandardReaders) {
  auto writer = Lz4Writer::ForDocumentLog();
  CryptoBuffer buffer;
  std::string written;
  for (int i = 0; i < 3000; ++i) {
    const std::string record = "{\"record\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 97, 'x') + "\"}\n";
    ASSERT_EQ(writer->Write(record.data(), record.size(), buffer), 0);
    written += record;
  }
  ASSERT_EQ(writer->Flush(buffer, true), 0);
  EXPECT_FALSE(writer->FrameOpen());
  // A later write opens a new frame with the same preferences, and it ends cleanly too.
  ASSERT_EQ(writer->Write("tail\n", 5, buffer), 0);
  ASSERT_EQ(writer->Flush(buffer, true), 0);
  written += "tail\n";

  std::string decoded;
  ASSERT_TRUE(DecodeAll(buffer.data.data(), buffer.used, decoded));
  EXPECT_EQ(decoded, written);

  ScratchDir dir;
  const std::string path = dir / "stream.lz4";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(buffer.data.data(), 1, buffer.used, f);
  fclose(f);
  ASSERT_EQ(system(("lz4 -d -q -f " + path + " " + dir / "stream.out").c_str()), 0);
  EXPECT_EQ(ReadWhole(dir / "stream.out"), written);
}

TEST(Lz4WriterTest, GrowthIsRefusedPastTheBufferLimit) {
  auto writer = Lz4Writer::ForDocumentLog();
  CryptoBuffer buffer;
  buffer.data.resize(CryptoBuffer::kMaxSize - 100);
  buffer.used = buffer.data.size() - 10;
  const std::string block(70000, 'r');
  EXPECT_EQ(writer->Write(block.data(), block.size(), buffer), StatusCode::TooBig);
  EXPECT_EQ(writer->Write(nullptr, 1, buffer), StatusCode::InvalidParameter);
}

TEST(CryptoBufferTest, ReserveAndAdvance) {
  CryptoBuffer buffer;
  uint64_t offset = 99;
  ASSERT_EQ(buffer.Reserve(10, &offset), 0);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(buffer.Advance(11), StatusCode::OutOfRange);
  ASSERT_EQ(buffer.Advance(4), 0);
  ASSERT_EQ(buffer.Reserve(6), 0);
  EXPECT_EQ(buffer.data.size(), 10u);
  EXPECT_EQ(buffer.Reserve(CryptoBuffer::kMaxSize), StatusCode::TooBig);
  EXPECT_EQ(buffer.data.size(), 10u);
  EXPECT_EQ(buffer.Reserve(UINT64_MAX), StatusCode::InvalidState);
}

}  // namespace
