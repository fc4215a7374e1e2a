#pragma once

#include <cstdint>
#include <string>

#include "Buffer.h"
#include "StatusCode.h"

// Reads a candidate file named by an alert, which any process may have replaced by a link, a
// FIFO or a device: only regular files are read, never through a final symbolic link and never
// blocking on open.
namespace SampleFileRead {

// The size of the regular file; InvalidFile for any other kind.
StatusCode RegularFileSize(const std::string& path, uint64_t& size);
// length bytes from offset (0: to the end). TooBig when that is more than maxSize, before any
// buffer is sized.
StatusCode ReadRange(const std::string& path, uint64_t offset, uint64_t length, uint64_t maxSize,
                     Buffer& out);

}  // namespace SampleFileRead
