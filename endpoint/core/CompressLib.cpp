#include "CompressLib.h"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "File.h"
#include "Memory.h"
#include "TraceStatus.h"

namespace {

constexpr uInt kMaxPiece = UINT_MAX;

bool ValidLevel(int level) { return level >= -1 && level <= 9; }

// Feeds pieces of at most 4 GiB each of the input and the output room to zlib.
template <typename Step>
int Drive(z_stream& stream, const uint8_t* input, size_t inputLength, uint8_t* output,
          size_t outputLength, Step step) {
  size_t inputLeft = inputLength, outputLeft = outputLength;
  stream.next_in = const_cast<Bytef*>(input);
  stream.next_out = output;
  int result;
  do {
    if (stream.avail_in == 0) {
      stream.avail_in = static_cast<uInt>(std::min<size_t>(inputLeft, kMaxPiece));
      inputLeft -= stream.avail_in;
    }
    if (stream.avail_out == 0) {
      stream.avail_out = static_cast<uInt>(std::min<size_t>(outputLeft, kMaxPiece));
      outputLeft -= stream.avail_out;
    }
    result = step(stream, inputLeft == 0);
  } while (result == Z_OK);
  return result;
}

std::string BaseName(const char* entryName) {
  const char* slash = strrchr(entryName, '/');
  return slash ? slash + 1 : entryName;
}

// The parent folders of an archive that does not exist yet, created at 0755.
StatusCode CreateParents(const std::string& archivePath) {
  for (size_t at = archivePath.find('/', 1); at != std::string::npos;
       at = archivePath.find('/', at + 1)) {
    const std::string parent = archivePath.substr(0, at);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return StatusCode::CompressFailed;
  }
  return StatusCode::Success;
}

void SetEntryAttributes(zip_t* archive, zip_int64_t index, const std::string& sourcePath) {
  struct stat st;
  if (stat(sourcePath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  const zip_uint32_t unixBits = static_cast<zip_uint32_t>((st.st_mode & 0777) | S_IFREG);
  // MS-DOS attributes in the low half: read-only when nobody may write.
  const zip_uint32_t dosBits = (st.st_mode & 0222) ? 0 : 0x01;
  zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                   (unixBits << 16) | dosBits);
}

}  // namespace

namespace CompressLib {

size_t DeflateCapacity(size_t n) {
  size_t capacity = n;
  for (size_t add : {n >> 12, n >> 14, n >> 25, size_t{13}}) {
    if (capacity > SIZE_MAX - add) return SIZE_MAX;
    capacity += add;
  }
  return capacity;
}

StatusCode Deflate(const void* data, size_t length, void** block, size_t* producedLength,
                   int level) {
  if (data == nullptr || length == 0 || block == nullptr || *block != nullptr ||
      producedLength == nullptr || !ValidLevel(level))
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const size_t capacity = DeflateCapacity(length);
  void* out = capacity == SIZE_MAX ? nullptr : Memory::Allocate(capacity);
  if (out == nullptr) NV_RETURN_TRACED(StatusCode::OutOfMemory);

  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    Memory::Free(out);
    NV_RETURN_TRACED(StatusCode::CompressFailed);
  }
  const int result = Drive(stream, static_cast<const uint8_t*>(data), length,
                           static_cast<uint8_t*>(out), capacity, [](z_stream& s, bool last) {
                             return deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
                           });
  const size_t produced = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    Memory::Free(out);
    NV_RETURN_TRACED(StatusCode::CompressFailed);
  }
  *block = out;
  *producedLength = produced;
  return StatusCode::Success;
}

StatusCode CompressBuffer(const Buffer& input, Buffer& output, int level) {
  void* block = nullptr;
  size_t produced = 0;
  StatusCode status = Deflate(input.GetData(), input.GetSize(), &block, &produced, level);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  try {
    output.Assign(block, produced);
  } catch (const std::bad_alloc&) {
    status = StatusCode::OutOfMemory;
  } catch (...) {
    status = StatusCode::UnknownExceptionOccurred;
  }
  Memory::Free(block);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode DecompressBuffer(const Buffer& input, uint64_t expectedSize, Buffer& output) {
  if (!input.HasStorage() || input.GetSize() == 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (expectedSize >= (1ull << 63)) NV_RETURN_TRACED(StatusCode::OutOfMemory);
  if (expectedSize > kMaxDecompressedSize) {
    NV_LOG(LogError, "Refusing to decompress to %zu bytes", static_cast<size_t>(expectedSize));
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  }
  const size_t room = expectedSize == 0 ? 1 : static_cast<size_t>(expectedSize);
  void* out = Memory::Allocate(room);
  if (out == nullptr) NV_RETURN_TRACED(StatusCode::OutOfMemory);

  z_stream stream{};
  int result = inflateInit2(&stream, 15);
  if (result == Z_OK) {
    result = Drive(stream, input.GetData(), input.GetSize(), static_cast<uint8_t*>(out),
                   static_cast<size_t>(expectedSize),
                   [](z_stream& s, bool) { return inflate(&s, Z_NO_FLUSH); });
    const bool inputConsumed = stream.avail_in == 0 && stream.total_in == input.GetSize();
    inflateEnd(&stream);
    if (result == Z_NEED_DICT) result = Z_DATA_ERROR;
    if (result == Z_BUF_ERROR && inputConsumed) result = Z_DATA_ERROR;
  }
  StatusCode status = StatusCode::Success;
  if (result == Z_STREAM_END) {
    try {
      output.Assign(out, stream.total_out);
    } catch (const std::bad_alloc&) {
      status = StatusCode::OutOfMemory;
    } catch (...) {
      status = StatusCode::UnknownExceptionOccurred;
    }
  } else {
    NV_LOG(LogInfo, "Decompression failed with status: [%d]", result);
    status = StatusCode::DecompressFailed;
  }
  Memory::Free(out);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode ZipAddFile(const std::string& sourcePath, const std::string& archivePath,
                      const std::string& entryName, int level, bool append,
                      const char* password) {
  if (!ValidLevel(level)) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  struct stat st;
  if (stat(archivePath.c_str(), &st) != 0 && CreateParents(archivePath) != StatusCode::Success)
    NV_RETURN_TRACED(StatusCode::CompressFailed);

  int error = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | (append ? 0 : ZIP_TRUNCATE), &error);
  if (archive == nullptr) NV_RETURN_TRACED(StatusCode::CompressFailed);

  zip_source_t* source = zip_source_file(archive, sourcePath.c_str(), 0, -1);
  zip_int64_t index = source ? zip_file_add(archive, entryName.c_str(), source,
                                            ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8)
                             : -1;
  if (index < 0) {
    if (source) zip_source_free(source);
    zip_discard(archive);
    NV_RETURN_TRACED(StatusCode::CompressFailed);
  }
  const zip_uint64_t entry = static_cast<zip_uint64_t>(index);
  bool ok = zip_set_file_compression(archive, entry, level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                     level == -1 ? 0 : static_cast<zip_uint32_t>(level)) == 0;
  if (ok && password != nullptr)
    ok = zip_file_set_encryption(archive, entry, ZIP_EM_TRAD_PKWARE, password) == 0;
  if (!ok) {
    zip_discard(archive);
    NV_RETURN_TRACED(StatusCode::CompressFailed);
  }
  SetEntryAttributes(archive, index, sourcePath);

  if (zip_close(archive) != 0) {
    NV_TRACE_SET(StatusCode::CompressFailed);
    zip_discard(archive);
    return StatusCode::CompressFailed;
  }
  return StatusCode::Success;
}

StatusCode ZipCollectEntries(zip* archive, const std::string& wantedName, BufferList& out) {
  if (archive == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count <= 0) NV_RETURN_TRACED(StatusCode::InvalidFile);

  BufferList found;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &info) != 0 ||
        !(info.valid & ZIP_STAT_NAME) || !(info.valid & ZIP_STAT_SIZE))
      NV_RETURN_TRACED(StatusCode::DecompressFailed);
    if (BaseName(info.name) != wantedName) continue;
    if (info.size > kMaxZipEntrySize || info.size > INT32_MAX) continue;
    total += info.size;
    if (total > kMaxZipExtractTotal) NV_RETURN_TRACED(StatusCode::TooBig);

    auto buffer = std::make_shared<Buffer>();
    try {
      buffer->Resize(info.size);
    } catch (const std::bad_alloc&) {
      NV_RETURN_TRACED(StatusCode::OutOfMemory);
    } catch (...) {
      NV_RETURN_TRACED(StatusCode::UnknownExceptionOccurred);
    }
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) NV_RETURN_TRACED(StatusCode::DecompressFailed);
    // zip_fread checks the CRC when it reaches the end of the entry.
    zip_int64_t got = info.size ? zip_fread(file, buffer->GetData(), info.size) : 0;
    uint8_t extra;
    const bool atEnd = got == static_cast<zip_int64_t>(info.size) && zip_fread(file, &extra, 1) == 0;
    zip_fclose(file);
    if (!atEnd) NV_RETURN_TRACED(StatusCode::DecompressFailed);
    found.push_back(std::move(buffer));
  }
  if (found.empty()) NV_RETURN_TRACED(StatusCode::InvalidFile);
  out = std::move(found);
  return StatusCode::Success;
}

namespace {

StatusCode CollectAndClose(zip_t* archive, const std::string& wantedName, BufferList& out) {
  StatusCode status = ZipCollectEntries(archive, wantedName, out);
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    NV_TRACE_SET(StatusCode::DecompressFailed);
    status = StatusCode::DecompressFailed;
  }
  return status;
}

}  // namespace

StatusCode ZipExtractFromBuffer(const void* data, size_t length, const std::string& wantedName,
                                BufferList& out) {
  if (data == nullptr || length == 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data, length, 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    NV_RETURN_TRACED(StatusCode::DecompressFailed);
  }
  BufferList collected;
  const StatusCode status = CollectAndClose(archive, wantedName, collected);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  out = std::move(collected);
  return StatusCode::Success;
}

StatusCode ZipExtractFromFile(const std::string& archivePath, const std::string& wantedName,
                              BufferList& out) {
  int error = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) NV_RETURN_TRACED(StatusCode::DecompressFailed);
  BufferList collected;
  const StatusCode status = CollectAndClose(archive, wantedName, collected);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  out = std::move(collected);
  return StatusCode::Success;
}

}  // namespace CompressLib
