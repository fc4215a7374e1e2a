#pragma once

#include <memory>
#include <string>

class Buffer;

// Whether a file is worth treating as an executable, from its first bytes: a usable ELF or
// Mach-O header, or the start of the anti-virus test file. Every failure answers false.
namespace ElfInfo {

// Reads positionally, so the caller's file position stays; a blocking descriptor is made
// non-blocking through a duplicate, and stays so.
bool QuickCheck(int fd, bool nonBlocking);

}  // namespace ElfInfo

namespace PlatformFileType {

bool IsExecutableFile(const std::string& path);
bool IsExecutableBuffer(const std::shared_ptr<const Buffer>& buffer);

}  // namespace PlatformFileType
