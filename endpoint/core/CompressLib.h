#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Buffer.h"
#include "StatusCode.h"

struct zip;

// zlib streams (RFC 1950) of memory blocks and Buffers, and zip archives. Library statuses stay
// inside: callers see Failure compressing/decompressing payload.
namespace CompressLib {

constexpr uint64_t kMaxDecompressedSize = 1073741824;
constexpr uint64_t kMaxZipEntrySize = 209715200;
// Against archives of many entries that each pass the entry limit.
constexpr uint64_t kMaxZipExtractTotal = 1073741824;

using BufferList = std::vector<std::shared_ptr<Buffer>>;

// On success *block is a Memory::Allocate block the caller frees with Memory::Free.
StatusCode Deflate(const void* data, size_t length, void** block, size_t* producedLength,
                   int level);
StatusCode CompressBuffer(const Buffer& input, Buffer& output, int level);
StatusCode DecompressBuffer(const Buffer& input, uint64_t expectedSize, Buffer& output);

// The zlib bound that Deflate allocates for n input bytes.
size_t DeflateCapacity(size_t n);

// password may be null: no encryption.
StatusCode ZipAddFile(const std::string& sourcePath, const std::string& archivePath,
                      const std::string& entryName, int level, bool append,
                      const char* password);
StatusCode ZipExtractFromBuffer(const void* data, size_t length, const std::string& wantedName,
                                BufferList& out);
StatusCode ZipExtractFromFile(const std::string& archivePath, const std::string& wantedName,
                              BufferList& out);
StatusCode ZipCollectEntries(zip* archive, const std::string& wantedName, BufferList& out);

}  // namespace CompressLib
