#include "PlatformFileType.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "Buffer.h"
#include "support/ScratchDir.h"

namespace {

void PutLe(std::string& bytes, size_t at, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

std::string Elf(uint16_t type, size_t size = 64) {
  std::string bytes(size, '\0');
  bytes.replace(0, 4, "\x7f" "ELF");
  bytes[4] = 2;  // 64-bit
  bytes[5] = 1;  // little-endian
  PutLe(bytes, 16, type, 2);
  PutLe(bytes, 18, 62, 2);  // x86-64
  return bytes;
}

std::string Mach(uint32_t magic, uint32_t fileType, size_t size = 64) {
  std::string bytes(size, '\0');
  PutLe(bytes, 0, magic, 4);
  PutLe(bytes, 4, 0x01000007, 4);
  PutLe(bytes, 12, fileType, 4);
  return bytes;
}

// Fat images count their architectures big-endian at offset 4; offset 12 is then the first
// architecture's subtype.
std::string Fat(uint32_t magic, uint32_t architectures) {
  std::string bytes = Mach(magic, 3);
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>(architectures >> (24 - 8 * i));
  return bytes;
}

std::string TestPattern(size_t size) {
  std::string bytes = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  bytes.resize(size, ' ');
  return bytes;
}

std::string JavaClass() {
  std::string bytes(64, '\0');
  bytes.replace(0, 8, std::string("\xca\xfe\xba\xbe\x00\x00\x00\x34", 8));  // Java 8
  return bytes;
}

bool BufferCheck(const std::string& bytes) {
  return PlatformFileType::IsExecutableBuffer(std::make_shared<const Buffer>(bytes));
}

struct Case {
  const char* name;
  std::string bytes;
  bool file;    // IsExecutableFile
  bool buffer;  // IsExecutableBuffer
  bool quick;   // ElfInfo::QuickCheck, which knows only ELF and the test pattern
};

TEST(PlatformFileTypeTest, CraftedHeaders) {
  const Case cases[] = {
      {"ELF relocatable", Elf(1), true, true, true},
      {"ELF executable", Elf(2), true, true, true},
      {"ELF shared object", Elf(3), true, true, true},
      {"ELF without type", Elf(0), false, false, false},
      {"ELF core", Elf(4), false, false, false},
      {"ELF processor-specific", Elf(0xff00), false, false, false},
      {"ELF of 63 bytes", Elf(2, 63), false, false, false},
      {"Mach-O 64 executable", Mach(0xFEEDFACF, 2), true, true, false},
      {"Mach-O 32 dylib", Mach(0xFEEDFACE, 6), true, true, false},
      {"Mach-O object", Mach(0xFEEDFACF, 1), false, false, false},
      {"Mach-O core", Mach(0xFEEDFACF, 4), false, false, false},
      {"Mach-O debug symbols", Mach(0xFEEDFACF, 10), false, false, false},
      {"Mach-O of 28 bytes", Mach(0xFEEDFACF, 2, 28), true, true, false},
      {"Mach-O of 27 bytes", Mach(0xFEEDFACF, 2, 27), false, false, false},
      {"fat image", Fat(0xBEBAFECA, 2), true, true, false},
      {"fat image swapped", Fat(0xCAFEBABE, 2), true, true, false},
      {"Java class", JavaClass(), false, false, false},
      {"test pattern of 68 bytes", TestPattern(68), true, true, true},
      {"test pattern of 10 bytes", TestPattern(10), false, true, false},
      {"text", std::string(100, 'a'), false, false, false},
      {"nothing", "", false, false, false},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Put("f", c.bytes);
    EXPECT_EQ(PlatformFileType::IsExecutableFile(path), c.file) << c.name;
    EXPECT_EQ(BufferCheck(c.bytes), c.buffer) << c.name;
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ElfInfo::QuickCheck(fd, false), c.quick) << c.name;
    close(fd);
  }
}

TEST(PlatformFileTypeTest, PathsThatAreNotFilesAnswerFalseWithoutBlocking) {
  ScratchDir dir;
  for (const auto& c : UnreadablePaths(dir))
    EXPECT_FALSE(PlatformFileType::IsExecutableFile(c.path)) << c.path;
  EXPECT_FALSE(PlatformFileType::IsExecutableBuffer(nullptr));
  EXPECT_FALSE(PlatformFileType::IsExecutableBuffer(std::make_shared<const Buffer>()));
  EXPECT_FALSE(ElfInfo::QuickCheck(-1, true));
}

TEST(PlatformFileTypeTest, QuickCheckKeepsThePositionAndLeavesTheDescriptorNonBlocking) {
  ScratchDir dir;
  const int fd = open(dir.Put("elf", Elf(2)).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 10, SEEK_SET), 10);
  ASSERT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(ElfInfo::QuickCheck(fd, false));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(ElfInfo::QuickCheck(fd, false));
  close(fd);

  // A pipe cannot be read positionally.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string elf = Elf(2);
  ASSERT_EQ(write(fds[1], elf.data(), elf.size()), static_cast<ssize_t>(elf.size()));
  EXPECT_FALSE(ElfInfo::QuickCheck(fds[0], true));
  close(fds[0]);
  close(fds[1]);
}

TEST(PlatformFileTypeTest, RealExecutableOfThisSystem) {
  EXPECT_TRUE(PlatformFileType::IsExecutableFile("/proc/self/exe"));
  EXPECT_FALSE(PlatformFileType::IsExecutableFile("/proc/self/status"));
}

}  // namespace
